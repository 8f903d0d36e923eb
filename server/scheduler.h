// The server's periodic duties on one thread (the way Redis keeps its
// serverCron): each duty has its own rhythm, and a firing that fell due
// while another duty ran is not queued: the duty runs once, late, and keeps
// its rhythm after. Duties are added before start(); poke() and stop() are
// safe from any thread.
//
// A duty must not block: the duties here take one in-memory lock or write
// to the bounded log. Work that can wait on something slow (a store retry
// waits on the database) stays on a thread of its own, so no duty is ever
// held up by more than the run of the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"

namespace fernwick {

// How many firings fell due while the run that was due at last went on,
// until it returned at now: 0 for one on time.
uint64_t missedFirings(std::chrono::steady_clock::duration period, std::chrono::steady_clock::time_point last,
                       std::chrono::steady_clock::time_point now);
// When the run after the one that was due at last should come, given that
// it returned at now, on the fixed rhythm that began at start.
std::chrono::steady_clock::time_point nextFiring(std::chrono::steady_clock::time_point start,
                                                 std::chrono::steady_clock::duration period,
                                                 std::chrono::steady_clock::time_point last,
                                                 std::chrono::steady_clock::time_point now);

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs a firing at now; says when the duty is due next (Clock::time_point
  // ::max() for not until poked).
  using Duty = std::function<Clock::time_point(Clock::time_point now)>;

  Scheduler() = default;
  ~Scheduler();  // stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A duty first due at firstDue; its index, for poke(). Before start().
  size_t add(Clock::time_point firstDue, Duty duty) EXCLUDES(mu_);
  // fn every period, the first firing one period from now.
  size_t every(std::chrono::nanoseconds period, std::function<void()> fn) EXCLUDES(mu_);
  // Makes duty due at due at the latest.
  void poke(size_t duty, Clock::time_point due) EXCLUDES(mu_);

  // Starts the thread; fails when the system cannot make one.
  Status start() EXCLUDES(mu_);
  // No duty runs once this returns (but on the scheduler's own thread).
  void stop() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  struct Entry {
    Duty duty;
    Clock::time_point due;
  };
  Mutex mu_;
  CondVar changed_;  // a duty poked, or the stop
  std::vector<Entry> duties_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace fernwick
