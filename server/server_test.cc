#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/captured_log.h"
#include "testing/temp_dir.h"
#include "testing/waiting.h"

namespace fernwick {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The tick loop keeps a fixed 600 ms rhythm from start-up; a tick that
// overruns is followed by one at once, then the rhythm resumes, and the
// firings it overran are dropped, not made up.
TEST(TickRhythm, MissedFiringsAreDroppedAndTheRhythmKept) {
  const TimePoint start{};
  const milliseconds period{600};
  struct Case {
    const char* what;
    int lastMs;    // the firing the tick ran for
    int returnMs;  // when it returned
    int nextMs;    // when the next tick runs
  };
  const Case cases[] = {
      {"a quick tick waits for the next boundary", 600, 610, 1200},
      {"a tick that ends right on the boundary runs the next at once", 600, 1200, 1200},
      {"a tick of 2 s: the next at once (the latest boundary passed)", 600, 2600, 2400},
      {"then the one after on the next boundary", 2400, 2410, 3000},
      {"an overrun of just under one period", 1200, 2399, 1800},
  };
  for (const Case& c : cases) {
    TimePoint next =
        nextFiring(start, period, start + milliseconds(c.lastMs), start + milliseconds(c.returnMs));
    EXPECT_EQ(next - start, milliseconds(c.nextMs)) << c.what;
  }
}

// After each tick, the firings that fell due while it ran: none for a tick
// that ended in time, one for each period it overran (counted from the
// firing it ran for).
TEST(TickRhythm, MissedFiringsCountThoseThatFellDueWhileTheTickRan) {
  const TimePoint start{};
  const milliseconds period{600};
  struct Case {
    int lastMs, returnMs;
    uint64_t missed;
  };
  const Case cases[] = {
      {600, 610, 0}, {600, 1199, 0}, {600, 1200, 1}, {600, 2600, 3}, {1200, 1800, 1}, {600, 500, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(missedFirings(period, start + milliseconds(c.lastMs), start + milliseconds(c.returnMs)),
              c.missed)
        << c.lastMs << " " << c.returnMs;
  }
}

// The hourly clean-up empties the limiters of windows that have ended.
TEST(CleanupLoop, DropsEndedWindowsOfRegistrationsAndFailedLogins) {
  test::TempDir dir;
  test::CapturedLines log;
  std::atomic<int64_t> monotonic{1'000'000'000'000};
  ServerConfig config;
  config.dbPath = dir.file("fernwick.db");
  config.port = 0;
  config.cleanupPeriod = milliseconds(5);
  config.monotonicClock = [&] { return monotonic.load(); };
  config.log = &log.writer();
  config.out = &log.writer();
  Server server(config);
  ASSERT_TRUE(server.start().ok());
  auto& ctx = server.context();
  ASSERT_TRUE(ctx.limiter.CheckRegistrationLimit("10.0.0.1").ok());
  ASSERT_TRUE(ctx.loginLimiter.checkLoginLimit("10.0.0.1").ok());
  ASSERT_TRUE(ctx.accountLimiter.checkAccountLogin(1).ok());
  monotonic += kLoginWindowNanos + 1;  // the login window has ended, the registration one not
  ASSERT_TRUE(test::eventually([&] { return ctx.loginLimiter.sizeForTest() == 0; }));
  EXPECT_TRUE(test::eventually([&] { return ctx.accountLimiter.sizeForTest() == 0; }));
  EXPECT_EQ(ctx.limiter.sizeForTest(), 1u);
  monotonic += kRegistrationWindowNanos;
  EXPECT_TRUE(test::eventually([&] { return ctx.limiter.sizeForTest() == 0; }));
}

}  // namespace
}  // namespace fernwick
