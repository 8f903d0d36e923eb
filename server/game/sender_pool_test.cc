// The tick's sender pool: every index exactly once, on every thread, and
// run() back only when every call is. CI runs these under ThreadSanitizer.
#include "server/game/sender_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/waiting.h"

namespace fernwick {
namespace {

using namespace std::chrono_literals;

// Runs count calls and checks that each index came exactly once, on a
// worker the pool has.
void expectEachIndexOnce(SenderPool& pool, size_t count) {
  std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[count + 1]);
  for (size_t i = 0; i <= count; ++i) calls[i] = 0;
  std::atomic<size_t> badWorker{0};
  pool.run(count, [&](size_t index, size_t worker) {
    calls[std::min(index, count)].fetch_add(1);
    if (worker >= pool.size()) badWorker = worker + 1;
  });
  EXPECT_EQ(badWorker.load(), 0u) << "worker " << badWorker.load() - 1 << " of " << pool.size();
  EXPECT_EQ(calls[count].load(), 0) << "an index at or past " << count;
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
}

TEST(SenderPool, EveryIndexIsCalledExactlyOnceWhateverTheCountAndSize) {
  for (size_t threads : {0, 1, 2, 3, 8}) {
    SenderPool pool(threads);
    EXPECT_EQ(pool.size(), std::max<size_t>(threads, 1));
    // One pool for every count, so each run also follows others.
    for (size_t count : {0, 1, 7, 8, 9, 63, 64, 65, 1000, 1, 0, 5}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " calls");
      expectEachIndexOnce(pool, count);
    }
  }
}

// Runs back to back: a worker that missed a run, or took one twice, would
// leave an index uncalled or call it again.
TEST(SenderPool, ManyRunsInARowLoseAndRepeatNothing) {
  SenderPool pool(4);
  for (size_t round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    expectEachIndexOnce(pool, round % 37);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Every call has returned, not only started, when run() returns.
TEST(SenderPool, RunReturnsOnlyOnceEveryCallHasReturned) {
  SenderPool pool(4);
  for (int round = 0; round < 5; ++round) {
    std::atomic<size_t> finished{0};
    pool.run(64, [&](size_t, size_t worker) {
      if (worker != 0) std::this_thread::sleep_for(1ms);
      finished.fetch_add(1);
    });
    EXPECT_EQ(finished.load(), 64u) << round;
  }
}

// Each thread takes part, the caller as worker 0, and each worker number is
// one thread's: every worker's first call waits until all have made one, so
// none can finish its share alone (nor while the pool holds a lock).
TEST(SenderPool, EveryThreadTakesPartTheCallerAsWorkerZero) {
  SenderPool pool(4);
  std::mutex mu;
  std::condition_variable arrived;
  std::set<size_t> started;
  std::map<size_t, std::set<std::thread::id>> threadsOf;
  bool timedOut = false;
  pool.run(1000, [&](size_t, size_t worker) {
    std::unique_lock lock(mu);
    threadsOf[worker].insert(std::this_thread::get_id());
    if (started.insert(worker).second) {
      arrived.notify_all();
      if (!arrived.wait_for(lock, test::kPatience, [&] { return started.size() == pool.size(); }))
        timedOut = true;
    }
  });
  EXPECT_FALSE(timedOut) << started.size() << " of " << pool.size() << " workers took part";
  ASSERT_EQ(threadsOf.size(), pool.size());
  std::set<std::thread::id> all;
  for (const auto& [worker, ids] : threadsOf) {
    EXPECT_EQ(ids.size(), 1u) << "worker " << worker << " ran on several threads";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), pool.size()) << "two workers shared a thread";
  EXPECT_EQ(threadsOf[0], std::set<std::thread::id>{std::this_thread::get_id()});
}

// A pool ends its threads when it goes, whether it ever ran or not.
TEST(SenderPool, GoesWithItsThreadsRunOrNot) {
  for (int i = 0; i < 50; ++i) {
    SenderPool idle(4);
    SenderPool used(4);
    expectEachIndexOnce(used, static_cast<size_t>(i));
  }
}

}  // namespace
}  // namespace fernwick
