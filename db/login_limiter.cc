#include "db/login_limiter.h"

#include <fmt/format.h>

#include <utility>

#include "db/duration_text.h"

namespace fernwick::db {

LoginLimiter::LoginLimiter(MonotonicClock clock) : clock_(std::move(clock)) {}

Status LoginLimiter::CheckLoginLimit(const std::string& ip) {
  MutexLock lock(loginAttemptsMutex);
  const int64_t now = clock_();
  auto [it, inserted] = loginAttempts.try_emplace(ip, loginAttempt{1, now});
  if (inserted) return Status();
  loginAttempt& attempt = it->second;
  const int64_t elapsed = now - attempt.firstTry;
  if (elapsed > kLoginWindowNanos) {
    attempt = loginAttempt{1, now};
    return Status();
  }
  if (attempt.count >= kFailedLoginsPerWindow) {
    return Status::Error(StatusCode::kRateLimited,
                         fmt::format("too many failed login attempts, try again in {}",
                                     durationText(kLoginWindowNanos - elapsed)));
  }
  ++attempt.count;
  return Status();
}

void LoginLimiter::RefundLoginAttempt(const std::string& ip) {
  MutexLock lock(loginAttemptsMutex);
  auto it = loginAttempts.find(ip);
  if (it == loginAttempts.end()) return;
  // With nothing left to count, the next failure begins a window of its own.
  if (--it->second.count <= 0) loginAttempts.erase(it);
}

void LoginLimiter::CleanupOldAttempts() {
  MutexLock lock(loginAttemptsMutex);
  const int64_t now = clock_();
  std::erase_if(loginAttempts,
                [now](const auto& entry) { return now - entry.second.firstTry > kLoginWindowNanos; });
}

size_t LoginLimiter::sizeForTest() {
  MutexLock lock(loginAttemptsMutex);
  return loginAttempts.size();
}

}  // namespace fernwick::db
