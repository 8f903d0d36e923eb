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
  constexpr auto kIdleFor = 1h;
  SessionThreads threads(kStack, kMaxIdle, kIdleFor);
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
  EXPECT_EQ(threads.retireIdle(SessionThreads::Clock::now()), 0u) << "none has waited its time yet";
  EXPECT_EQ(threads.threads(), kMaxIdle);
  EXPECT_EQ(threads.retireIdle(SessionThreads::Clock::now() + kIdleFor), kMaxIdle);
  EXPECT_EQ(threads.idle(), 0u);
  EXPECT_TRUE(eventually([&] { return threads.threads() == 0; }, 5000ms));
}

// Only the threads that have waited idleFor leave, the longest waiting
// first; a job goes to the thread that went idle last, so the one that has
// waited longest is still the one retired.
TEST(SessionThreads, RetirementSendsOffOnlyThoseThatHaveWaitedTheirTime) {
  constexpr auto kIdleFor = 10s;
  SessionThreads threads(kStack, 8, kIdleFor);
  EXPECT_EQ(threads.retireIdle(SessionThreads::Clock::now() + 1h), 0u) << "nobody waits";
  std::latch releaseFirst(1), releaseSecond(1), releaseThird(1);
  ASSERT_TRUE(threads.run([&] { releaseFirst.wait(); }).ok());
  ASSERT_TRUE(threads.run([&] { releaseSecond.wait(); }).ok());
  ASSERT_TRUE(threads.run([&] { releaseThird.wait(); }).ok());
  releaseFirst.count_down();
  ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
  const auto afterFirst = SessionThreads::Clock::now();
  releaseSecond.count_down();
  ASSERT_TRUE(eventually([&] { return threads.idle() == 2; }));
  const auto afterSecond = SessionThreads::Clock::now();
  releaseThird.count_down();
  ASSERT_TRUE(eventually([&] { return threads.idle() == 3; }));

  // The job takes the third's place, so the first and second are left waiting.
  std::latch releaseJob(1);
  ASSERT_TRUE(threads.run([&] { releaseJob.wait(); }).ok());
  EXPECT_EQ(threads.idle(), 2u);
  EXPECT_EQ(threads.threads(), 3u);

  EXPECT_EQ(threads.retireIdle(afterFirst + kIdleFor - 1s), 0u) << "a second short";
  EXPECT_EQ(threads.retireIdle(afterFirst + kIdleFor), 1u);
  EXPECT_TRUE(eventually([&] { return threads.threads() == 2; }));
  EXPECT_EQ(threads.idle(), 1u);
  EXPECT_EQ(threads.retireIdle(afterFirst + kIdleFor), 0u) << "retired once only";
  EXPECT_EQ(threads.retireIdle(afterSecond + kIdleFor), 1u);
  EXPECT_TRUE(eventually([&] { return threads.threads() == 1; }));
  EXPECT_EQ(threads.idle(), 0u);

  releaseJob.count_down();  // its thread waits afresh, and is retired in turn
  ASSERT_TRUE(eventually([&] { return threads.idle() == 1; }));
  EXPECT_EQ(threads.retireIdle(afterSecond + kIdleFor), 0u);
  EXPECT_EQ(threads.retireIdle(SessionThreads::Clock::now() + kIdleFor), 1u);
  EXPECT_TRUE(eventually([&] { return threads.threads() == 0; }));
}

// Jobs handed over while another thread retires every waiting thread at
// once are each run exactly once, and every thread leaves in the end.
TEST(SessionThreads, JobsHandedToWaitingThreadsAreNeverLostOrRunTwice) {
  SessionThreads threads(kStack, 64, 0s);
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
  std::thread retirer([&] {
    while (!done) {
      (void)threads.retireIdle(SessionThreads::Clock::now());
      std::this_thread::yield();
    }
  });
  struct Stop {
    std::atomic<bool>& done;
    std::thread& retirer;
    ~Stop() {
      done = true;
      retirer.join();
    }
  } stop{done, retirer};
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(threads.run([&] { ++runs; }).ok());
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 100));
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
