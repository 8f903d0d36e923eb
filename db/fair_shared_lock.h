// A reader/writer lock that starves neither side, for the store's file. Any
// thread may take it; the scoped Shared and Exclusive below hold it for a scope.
// Annotated as a capability, so -Wthread-safety checks its holders like a Mutex.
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

  // Holds the lock as one of many readers for its scope.
  class SCOPED_CAPABILITY Shared {
   public:
    explicit Shared(FairSharedLock& l) ACQUIRE_SHARED(l) : l_(l) { l_.lock_shared(); }
    ~Shared() RELEASE() { l_.unlock_shared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    FairSharedLock& l_;
  };

  // Holds the lock alone for its scope.
  class SCOPED_CAPABILITY Exclusive {
   public:
    explicit Exclusive(FairSharedLock& l) ACQUIRE(l) : l_(l) { l_.lock(); }
    ~Exclusive() RELEASE() { l_.unlock(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    FairSharedLock& l_;
  };

 private:
  std::mutex turnstile_;
  std::shared_mutex rw_;
};

}  // namespace fernwick::db
