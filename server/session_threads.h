// The threads that run sessions, one connection each at a time. A thread
// whose session has ended waits a while for the next connection rather than
// exiting, so a crowd that reconnects at once (after a network blip, say)
// runs on the threads of the crowd that just left: making and ending
// thousands of threads at once queue on the kernel's lock of the process's
// memory map, and every login waits behind them.
//
// run() is safe from any thread. The destructor waits for every thread to
// leave, so whoever owns this ends the running jobs first.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "common/mutex.h"
#include "common/status.h"

namespace fernwick {

class SessionThreads {
 public:
  // Threads get stackSize bytes of stack; at most maxIdle wait for work at a
  // time, each for idleFor at most.
  SessionThreads(size_t stackSize, size_t maxIdle, std::chrono::nanoseconds idleFor);
  ~SessionThreads() EXCLUDES(mu_);
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // Runs job on a waiting thread, or else on a new one. When no thread can
  // be made the job is not run and the error says why.
  Status run(std::function<void()> job) EXCLUDES(mu_);

  // Threads that exist, and those of them waiting for work.
  size_t threads() EXCLUDES(mu_);
  size_t idle() EXCLUDES(mu_);

 private:
  struct Start;
  static void* threadMain(void* start);
  // Runs job, then whatever is handed to this thread while it waits.
  void work(std::function<void()> job) EXCLUDES(mu_);

  const size_t stackSize_;
  const size_t maxIdle_;
  const std::chrono::nanoseconds idleFor_;

  Mutex mu_;
  CondVar handedOver_;  // a job for a waiting thread, or the end
  CondVar left_;        // a thread has left
  // Every waiting thread is counted in idle_ until run() hands it a job:
  // then that job is in jobs_ until the thread takes it.
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace fernwick
