// The login limiter: at most ten failed logins per client address in a
// 15-minute window that begins with the first attempt counted; after that the
// address's logins are refused until the window ends. Safe to call from any
// thread; every operation holds loginAttemptsMutex for its whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/status.h"
#include "db/attempt_window.h"

namespace fernwick::db {

// Ten guesses a quarter of an hour is plenty for a person who mistypes, and
// under a thousand a day for a script that guesses.
inline constexpr int64_t kLoginWindowNanos = 15LL * 60 * 1000 * 1000 * 1000;
inline constexpr int64_t kFailedLoginsPerWindow = 10;

class LoginLimiter {
 public:
  explicit LoginLimiter(MonotonicClock clock = monotonicNowNanos);

  // Ok: the login may be tried, and counts as failed until RefundLoginAttempt
  // says otherwise, so that logins tried at once cannot pass the limit
  // together. Otherwise kRateLimited with "too many failed login attempts,
  // try again in <time left>"; a refusal changes nothing.
  Status CheckLoginLimit(const std::string& ip) EXCLUDES(loginAttemptsMutex);
  // An allowed login that did not fail for its credentials (it succeeded, or
  // the store could not tell) no longer counts.
  void RefundLoginAttempt(const std::string& ip) EXCLUDES(loginAttemptsMutex);
  // Drops every entry whose window has ended.
  void CleanupOldAttempts() EXCLUDES(loginAttemptsMutex);

  size_t sizeForTest() EXCLUDES(loginAttemptsMutex);

 private:

  const MonotonicClock clock_;  // constant after construction
  // Taken alone.
  Mutex loginAttemptsMutex;
  AttemptWindow loginAttempts GUARDED_BY(loginAttemptsMutex){kLoginWindowNanos, kFailedLoginsPerWindow};
};

}  // namespace fernwick::db
