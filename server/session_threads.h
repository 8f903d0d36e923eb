// The threads that run sessions, one connection each at a time. A thread
// whose session has ended waits a while for the next connection rather than
// exiting, so a crowd that reconnects at once (after a network blip, say)
// runs on the threads of the crowd that just left: making and ending
// thousands of threads at once queue on the kernel's lock of the process's
// memory map, and every login waits behind them.
//
// A waiting thread has no deadline of its own: retireIdle, the scheduler's
// duty in the server, sends off those that have waited idleFor or longer.
// run() and retireIdle() are safe from any thread. The destructor waits for
// every thread to leave, so whoever owns this ends the running jobs first.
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
  using Clock = std::chrono::steady_clock;

  // Threads get stackSize bytes of stack; at most maxIdle wait for work at a
  // time; one that has waited idleFor is retired by the next retireIdle.
  SessionThreads(size_t stackSize, size_t maxIdle, std::chrono::nanoseconds idleFor);
  ~SessionThreads() EXCLUDES(mu_);
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // Runs job on a waiting thread, or else on a new one. When no thread can
  // be made the job is not run and the error says why.
  Status run(std::function<void()> job) EXCLUDES(mu_);

  // Sends off the waiting threads that went idle at now - idleFor or
  // before; says how many. A woken thread takes a job before a departure,
  // so a job handed over always runs.
  size_t retireIdle(Clock::time_point now) EXCLUDES(mu_);

  // Threads that exist, and those of them waiting for work (not counting
  // those retired that have yet to leave).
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
  CondVar handedOver_;  // a job for a waiting thread, a departure, or the end
  CondVar left_;        // a thread has left
  // Every waiting thread is counted in idle_ until run() hands it a job or
  // retireIdle sends it off: then that job is in jobs_, or that departure in
  // retiring_, until some waiting thread takes it. idleSince_ holds when each
  // of the idle_ went idle, oldest first; a job goes to the latest, so the
  // oldest are the ones retired.
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::deque<Clock::time_point> idleSince_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t retiring_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace fernwick
