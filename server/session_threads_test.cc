#include "server/session_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/waiting.h"

namespace fernwick {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr size_t kStack = 256 * 1024;

// A session that ended leaves its thread waiting; the next connection runs
// there, not on a new thread.
TEST(SessionThreads, TheNextJobRunsOnTheThreadWhoseJobEnded) {
  SessionThreads threads(kStack, 8, 10s);
  std::thread::id first, second;
  ASSERT_TRUE(threads.run([&] { first = std::this_thread::get_id(); }).ok());
  ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
  std::latch ran(1);
  ASSERT_TRUE(threads
                  .run([&] {
                    second = std::this_thread::get_id();
                    ran.count_down();
                  })
                  .ok());
  ran.wait();
  EXPECT_EQ(first, second);
  EXPECT_EQ(threads.threads(), 1u);
}

// Jobs beyond the waiting threads get threads of their own; each job runs
// once; no more than the idle limit wait afterwards, and those leave once
// they have waited their time.
TEST(SessionThreads, ABurstGetsNewThreadsAndOnlyTheIdleLimitStaysForAWhile) {
  constexpr int kJobs = 40;
  constexpr size_t kMaxIdle = 10;
  SessionThreads threads(kStack, kMaxIdle, 300ms);
  std::latch started(kJobs);
  std::latch release(1);
  std::atomic<int> runs{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(threads
                    .run([&] {
                      {
                        std::lock_guard lock(mu);
                        ids.insert(std::this_thread::get_id());
                      }
                      ++runs;
                      started.count_down();
                      release.wait();
                    })
                    .ok());
  }
  started.wait();  // all at once: one thread each
  EXPECT_EQ(ids.size(), static_cast<size_t>(kJobs));
  release.count_down();
  ASSERT_TRUE(eventually([&] { return threads.threads() == kMaxIdle; }));
  EXPECT_EQ(threads.idle(), kMaxIdle);
  EXPECT_EQ(runs, kJobs);
  EXPECT_TRUE(eventually([&] { return threads.threads() == 0; }, 5000ms));
}

// Jobs handed over while many threads wait and time out at once are each run
// exactly once.
TEST(SessionThreads, JobsHandedToWaitingThreadsAreNeverLostOrRunTwice) {
  SessionThreads threads(kStack, 64, 5ms);
  std::atomic<int> runs{0};
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(threads.run([&] { ++runs; }).ok());
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 1000));
  }
  EXPECT_TRUE(eventually([&] { return runs == kRounds * 8; }));
  EXPECT_TRUE(eventually([&] { return threads.threads() == 0; }));
}

// Destroying the pool waits for running jobs and sends the idle threads off.
TEST(SessionThreads, DestroyingWaitsForRunningJobsAndEndsWaitingThreads) {
  std::atomic<bool> finished{false};
  {
    SessionThreads threads(kStack, 8, 1h);
    ASSERT_TRUE(threads.run([] {}).ok());
    ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
    std::latch running(1);
    ASSERT_TRUE(threads
                    .run([&] {
                      running.count_down();
                      std::this_thread::sleep_for(100ms);
                      finished = true;
                    })
                    .ok());
    running.wait();
    ASSERT_TRUE(threads.run([] {}).ok());  // a thread of its own: the idle one is busy
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace fernwick
