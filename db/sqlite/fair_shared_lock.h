// A reader/writer lock that starves neither side, for the store's file. Any
// thread may take it, for a scope with common/mutex.h's ReaderLock and
// WriterLock. Annotated as a capability, so -Wthread-safety checks its holders
// like a Mutex.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "common/thread_annotations.h"

namespace fernwick::db {

// Everyone passes a turnstile first, and a writer holds it while it waits for
// the readers inside to leave, so new readers queue behind it; once it is in,
// they go on. The standard reader/writer lock may let a stream of readers keep
// a writer out for good. The two standard locks inside are this capability's
// own workings, as in common/mutex.h; they guard nothing else.
class CAPABILITY("shared_mutex") FairSharedLock {
 public:
  FairSharedLock() = default;
  FairSharedLock(const FairSharedLock&) = delete;
  FairSharedLock& operator=(const FairSharedLock&) = delete;

  void lock() ACQUIRE() {
    std::lock_guard pass(turnstile_);
    rw_.lock();
  }
  void unlock() RELEASE() { rw_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() {
    { std::lock_guard pass(turnstile_); }
    rw_.lock_shared();
  }
  void unlock_shared() RELEASE_SHARED() { rw_.unlock_shared(); }
  // Enters as a reader only if that needs no wait: false while a writer is
  // inside or waiting at the turnstile.
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) {
    if (!turnstile_.try_lock()) return false;
    const bool entered = rw_.try_lock_shared();
    turnstile_.unlock();
    return entered;
  }

 private:
  std::mutex turnstile_;
  std::shared_mutex rw_;
};

}  // namespace fernwick::db
