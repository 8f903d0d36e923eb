// The operator's log for the lines of connections that never logged in: up
// to a few a second are written as they come; past that, in the same second,
// lines are only counted, and once the second is over one line says
// "... and 4,212 more like it in the last second". A quiet server's log is
// unchanged; a flood of connections cannot flood the log. Logged-in players'
// lines never come here. Safe from any thread.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/mutex.h"

namespace fernwick {

// n with a comma between each group of three digits: "4,212".
std::string withThousands(uint64_t n);

class CoalescedLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Told, with no lock held, when a second that held lines back is over and
  // its count is due (report() writes it): a duty of the scheduler.
  using Wake = std::function<void(Clock::time_point due)>;

  // Writes to log at most perSecond lines each second (kPreLoginLogPeriod),
  // the second starting at its first line; now: the clock.
  CoalescedLog(LineWriter& log, size_t perSecond, std::function<Clock::time_point()> now = Clock::now);
  CoalescedLog(const CoalescedLog&) = delete;
  CoalescedLog& operator=(const CoalescedLog&) = delete;

  // Before any line: whom to tell when a count falls due.
  void setWake(Wake wake) { wake_ = std::move(wake); }

  void line(std::string_view message) EXCLUDES(mu_);
  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) EXCLUDES(mu_) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes the count of the lines held back in a second that is over, if
  // any; when the next count is due (Clock::time_point::max() for none yet).
  Clock::time_point report() EXCLUDES(mu_);
  // Writes the count of the lines held back so far, its second over or not:
  // before the process ends.
  void flush() EXCLUDES(mu_);

 private:
  void writeHeldLocked() REQUIRES(mu_);

  LineWriter& log_;
  const size_t perSecond_;
  const std::function<Clock::time_point()> now_;
  Wake wake_;
  // Written under the lock, so that a count never comes after a line of the
  // second after its own.
  Mutex mu_;
  Clock::time_point secondEnd_ GUARDED_BY(mu_) = Clock::time_point::min();
  size_t written_ GUARDED_BY(mu_) = 0;
  uint64_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace fernwick
