#include "db/sqlite/fair_shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/mutex.h"

namespace fernwick::db {
namespace {

// Whether a new reader would get in right now without waiting.
bool readerWouldPass(FairSharedLock& lock) {
  if (!lock.try_lock_shared()) return false;
  lock.unlock_shared();
  return true;
}

TEST(FairSharedLock, ReadersShareAndAWriterIsAlone) {
  FairSharedLock lock;
  {
    ReaderLock reader(lock);
    EXPECT_TRUE(readerWouldPass(lock));
  }
  {
    WriterLock writer(lock);
    EXPECT_FALSE(readerWouldPass(lock));
  }
  EXPECT_TRUE(readerWouldPass(lock));
}

// The rule that keeps writers from starving: once a writer waits for the
// readers inside, readers that come later wait behind it.
TEST(FairSharedLock, AWaitingWriterKeepsNewReadersOut) {
  FairSharedLock lock;
  std::atomic<bool> writerIn{false};
  lock.lock_shared();
  std::thread writer([&] {
    lock.lock();
    writerIn = true;
    lock.unlock();
  });

  // New readers pass until the writer reaches the turnstile. A lock that lets
  // readers by a waiting writer would never refuse; the deadline only turns
  // that hang into a failure.
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = !readerWouldPass(lock);
    if (!refused) std::this_thread::yield();
  }
  EXPECT_TRUE(refused) << "new readers kept passing a waiting writer";
  EXPECT_FALSE(readerWouldPass(lock));
  EXPECT_FALSE(writerIn);  // it still waits for the reader inside

  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(readerWouldPass(lock));
}

}  // namespace
}  // namespace fernwick::db
