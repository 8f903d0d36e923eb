/*
 * Runs each limiter operation under the writer lock and turns an attempt the window did not count
 * into a kRateLimited status that tells how long to wait.
 */
#include "db/registration_limiter.h"

#include <fmt/format.h>

#include <utility>

#include "db/duration_text.h"

namespace fernwick::db {

RegistrationLimiter::RegistrationLimiter(MonotonicClock clock) : clock_(std::move(clock)) {}

Status RegistrationLimiter::CheckRegistrationLimit(const std::string& ip) {
  WriterLock lock(rateLimitMutex);
  // The clock is read with the lock held, so attempts reach the window in clock order.
  if (auto verdict = registrationAttempts.count(ip, clock_()); !verdict.counted) {
    return Status::Error(StatusCode::kRateLimited,
                         fmt::format("registration limit reached for this IP. Please try again in {}",
                                     durationText(verdict.leftNanos)));
  }
  return Status();
}

void RegistrationLimiter::CleanupOldAttempts() {
  WriterLock lock(rateLimitMutex);
  registrationAttempts.dropEnded(clock_());
}

size_t RegistrationLimiter::sizeForTest() {
  WriterLock lock(rateLimitMutex);
  return registrationAttempts.size();
}

}  // namespace fernwick::db
