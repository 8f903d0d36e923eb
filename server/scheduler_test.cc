// The scheduler's one thread: rhythms kept, missed firings dropped rather
// than queued, a poked duty run at once, nothing run after stop().
#include "server/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/waiting.h"

namespace fernwick {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;
using test::eventually;

// A duty whose first run takes twenty of its periods fires once right after
// it, then on its rhythm again: the firings missed meanwhile are not run one
// after the other. The other duty is held up by that run alone.
TEST(Scheduler, MissedFiringsAreDroppedNotQueued) {
  Scheduler cron;
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  Clock::time_point slowEnded;
  cron.every(10ms, [&] {
    std::lock_guard lock(mu);
    if (runs.empty()) {
      std::this_thread::sleep_for(200ms);
      slowEnded = Clock::now();
    }
    runs.push_back(Clock::now());
  });
  std::atomic<int> other{0};
  cron.every(10ms, [&] { ++other; });
  ASSERT_TRUE(cron.start().ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !runs.empty() && Clock::now() - slowEnded > 100ms;
  }));
  cron.stop();
  std::lock_guard lock(mu);
  // Queued, the twenty missed firings would come within a few milliseconds.
  size_t soon = 0;
  for (auto at : runs) soon += at > slowEnded && at - slowEnded < 30ms ? 1 : 0;
  EXPECT_LE(soon, 5u);
  EXPECT_GE(other.load(), 1) << "the other duty ran once the slow run was over";
}

// A duty due at no time runs when poked, once, and a poke for later than
// it is due already changes nothing.
TEST(Scheduler, APokedDutyRunsAtOnceAndOnlyWhenPoked) {
  Scheduler cron;
  std::atomic<int> runs{0};
  const size_t duty = cron.add(Clock::time_point::max(), [&](Clock::time_point) {
    ++runs;
    return Clock::time_point::max();
  });
  ASSERT_TRUE(cron.start().ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 0);
  cron.poke(duty, Clock::now());
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  cron.poke(duty, Clock::now() + 1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
}

// Once stop() has returned no duty runs, and a duty running then has ended.
TEST(Scheduler, StopWaitsForTheRunningDutyAndEndsTheRhythm) {
  Scheduler cron;
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  cron.every(1ms, [&] {
    inside = true;
    std::this_thread::sleep_for(5ms);
    ++runs;
    inside = false;
  });
  ASSERT_TRUE(cron.start().ok());
  ASSERT_TRUE(eventually([&] { return runs.load() >= 2; }));
  cron.stop();
  EXPECT_FALSE(inside.load());
  const int stopped = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), stopped);
}

}  // namespace
}  // namespace fernwick
