// /healthz against the real tick loop, held up by a test that keeps a lock
// the tick needs: the stall shows while it lasts, the firings it cost are
// counted, and the server is healthy again once ticks are on time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/observe/status_pages.h"
#include "testing/prometheus_text.h"
#include "testing/test_server.h"

namespace fernwick {
namespace {

TEST(HealthzConcurrency, AHeldUpTickLoopIsUnhealthyUntilTicksAreOnTimeAgain) {
  test::ServerOptions options;
  options.tick = std::chrono::milliseconds(50);
  test::TestServer server(options);
  StatusPages pages(server.server().metrics());
  auto missed = [&] {
    auto page = test::parsePrometheusText(pages.metricsReply().body);
    EXPECT_TRUE(page.ok()) << page.message();
    return page.ok() ? page->value("fernwick_ticks_missed_total").value_or(-1) : -1;
  };
  auto ann = server.join("ann");
  ASSERT_TRUE(ann.client);
  ASSERT_TRUE(test::eventually([&] { return pages.healthReply().status == 200; }));
  const double missedBefore = missed();

  // The tick takes every record's lock to list the players.
  auto record = server.ctx().registry.findPlayer(ann.id);
  ASSERT_TRUE(record);
  {
    MutexLock held(record->mutex());
    ASSERT_TRUE(test::eventually([&] { return pages.healthReply().status == 503; }))
        << "three periods without a tick";
    EXPECT_NE(pages.healthReply().body.find("tick stalled"), std::string::npos);
    // Long enough that the tick, once it ends, has missed three firings.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ASSERT_TRUE(test::eventually([&] { return pages.healthReply().status == 200; }));
  EXPECT_GE(missed() - missedBefore, 3);
}

}  // namespace
}  // namespace fernwick
