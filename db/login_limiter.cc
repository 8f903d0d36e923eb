/*
 * Hands each call to one shared attempt window under the lock, supplying the time and turning a
 * refused count into an error status.
 */
#include "db/login_limiter.h"

#include <fmt/format.h>

#include <utility>

#include "db/duration_text.h"

namespace fernwick::db {

LoginLimiter::LoginLimiter(MonotonicClock clock) : clock_(std::move(clock)) {}

Status LoginLimiter::CheckLoginLimit(const std::string& ip) {
  MutexLock lock(loginAttemptsMutex);
  // The clock is read with the lock held, so concurrent logins reach the window in time order.
  if (auto verdict = loginAttempts.count(ip, clock_()); !verdict.counted) {
    return Status::Error(StatusCode::kRateLimited, fmt::format("too many failed login attempts, try again in {}",
                                                               durationText(verdict.leftNanos)));
  }
  return Status();
}

void LoginLimiter::RefundLoginAttempt(const std::string& ip) {
  MutexLock lock(loginAttemptsMutex);
  // Only the address is passed, so a refund cannot say which attempt it takes back.
  loginAttempts.refund(ip);
}

void LoginLimiter::CleanupOldAttempts() {
  MutexLock lock(loginAttemptsMutex);
  loginAttempts.dropEnded(clock_());
}

size_t LoginLimiter::sizeForTest() {
  MutexLock lock(loginAttemptsMutex);
  return loginAttempts.size();
}

}  // namespace fernwick::db
