/*
 * Puts a cap on how many lines reach the log in each period. line() writes or counts under one
 * mutex, and a pending count goes out with the next line after the period, with report() or with
 * flush(), whichever is first.
 */
#include "server/game/coalesced_log.h"

#include "server/limits.h"

namespace fernwick {

std::string withThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // 4212 gets its comma at i = 1, where three digits are left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

CoalescedLog::CoalescedLog(LineWriter& log, size_t perSecond, std::function<Clock::time_point()> now)
    : log_(log), perSecond_(perSecond), now_(std::move(now)) {}

void CoalescedLog::line(std::string_view message) {
  Clock::time_point due = Clock::time_point::max();
  {
    MutexLock lock(mu_);
    const auto now = now_();
    if (now >= secondEnd_) {
      writeHeldLocked();
      secondEnd_ = now + kPreLoginLogPeriod;
      written_ = 0;
    }
    if (written_ < perSecond_) {
      ++written_;
      log_.line(message);
      return;
    }
    // Only the line that takes held_ from 0 to 1 asks for a wake; calling it unlocked lets it call
    // report(), which takes mu_.
    if (held_++ == 0) due = secondEnd_;
  }
  if (wake_ && due != Clock::time_point::max()) wake_(due);
}

CoalescedLog::Clock::time_point CoalescedLog::report() {
  MutexLock lock(mu_);
  if (held_ == 0) return Clock::time_point::max();
  if (now_() < secondEnd_) return secondEnd_;
  writeHeldLocked();
  return Clock::time_point::max();
}

void CoalescedLog::flush() {
  MutexLock lock(mu_);
  writeHeldLocked();
}

void CoalescedLog::writeHeldLocked() {
  if (held_ == 0) return;
  log_("... and {} more like it in the last second", withThousands(held_));
  held_ = 0;
}

}  // namespace fernwick
