#include "server/scheduler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "server/net/start_thread.h"

namespace fernwick {

uint64_t missedFirings(std::chrono::steady_clock::duration period, std::chrono::steady_clock::time_point last,
                       std::chrono::steady_clock::time_point now) {
  if (now < last) return 0;
  return static_cast<uint64_t>((now - last) / period);
}

std::chrono::steady_clock::time_point nextFiring(std::chrono::steady_clock::time_point start,
                                                 std::chrono::steady_clock::duration period,
                                                 std::chrono::steady_clock::time_point last,
                                                 std::chrono::steady_clock::time_point now) {
  auto next = last + period;
  // Firings that fell due while the tick ran are not queued: the latest of
  // them is due at once, the others are dropped, and the rhythm that began at
  // start goes on after it.
  if (now >= next) next = start + period * ((now - start) / period);
  return next;
}

Scheduler::~Scheduler() { stop(); }

size_t Scheduler::add(Clock::time_point firstDue, Duty duty) {
  MutexLock lock(mu_);
  duties_.push_back({std::move(duty), firstDue});
  return duties_.size() - 1;
}

size_t Scheduler::every(std::chrono::nanoseconds period, std::function<void()> fn) {
  const auto step = std::chrono::duration_cast<Clock::duration>(period);
  const Clock::time_point start = Clock::now();
  auto last = std::make_shared<Clock::time_point>(start + step);
  return add(*last, [step, start, last, fn = std::move(fn)](Clock::time_point) {
    fn();
    *last = nextFiring(start, step, *last, Clock::now());
    return *last;
  });
}

void Scheduler::poke(size_t duty, Clock::time_point due) {
  {
    MutexLock lock(mu_);
    if (duty >= duties_.size() || due >= duties_[duty].due) return;
    duties_[duty].due = due;
  }
  changed_.notifyAll();
}

Status Scheduler::start() {
  auto started = startThread("fw-cron", [this] { run(); });
  if (!started.ok()) return started.status();
  thread_ = std::move(started).value();
  return {};
}

void Scheduler::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notifyAll();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    auto next = std::min_element(duties_.begin(), duties_.end(),
                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
    if (next == duties_.end() || next->due == Clock::time_point::max()) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < next->due) {
      changed_.waitUntil(lock, next->due);
      continue;
    }
    // Run without the lock, so pokes never wait on a duty; a poke meanwhile
    // is kept when it is earlier than what the duty asks for next.
    Duty& duty = next->duty;
    const size_t index = static_cast<size_t>(next - duties_.begin());
    duties_[index].due = Clock::time_point::max();
    lock.unlock();
    const Clock::time_point after = duty(Clock::now());
    lock.lock();
    duties_[index].due = std::min(duties_[index].due, after);
  }
}

}  // namespace fernwick
