#include "db/registration_limiter.h"

#include <fmt/format.h>

#include <utility>

#include "db/duration_text.h"

namespace fernwick::db {

RegistrationLimiter::RegistrationLimiter(MonotonicClock clock) : clock_(std::move(clock)) {}

Status RegistrationLimiter::CheckRegistrationLimit(const std::string& ip) {
  WriterLock lock(rateLimitMutex);
  const int64_t now = clock_();
  auto [it, inserted] = registrationAttempts.try_emplace(ip, registrationAttempt{1, now});
  if (inserted) return Status();
  registrationAttempt& attempt = it->second;
  const int64_t elapsed = now - attempt.firstTry;
  if (elapsed > kRegistrationWindowNanos) {
    attempt = registrationAttempt{1, now};
    return Status();
  }
  if (attempt.count >= kRegistrationAttemptsPerWindow) {
    return Status::Error(StatusCode::kRateLimited,
        fmt::format("registration limit reached for this IP. Please try again in {}",
                    durationText(kRegistrationWindowNanos - elapsed)));
  }
  ++attempt.count;
  return Status();
}

void RegistrationLimiter::CleanupOldAttempts() {
  WriterLock lock(rateLimitMutex);
  const int64_t now = clock_();
  std::erase_if(registrationAttempts, [now](const auto& entry) {
    return now - entry.second.firstTry > kRegistrationWindowNanos;
  });
}

size_t RegistrationLimiter::sizeForTest() {
  WriterLock lock(rateLimitMutex);
  return registrationAttempts.size();
}

}  // namespace fernwick::db
