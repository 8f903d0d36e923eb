// The registration limiter: at most three registration attempts per client
// address in a 24-hour window that begins with the first attempt. Safe to call
// from any thread; both operations hold rateLimitMutex for their whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/status.h"
#include "db/attempt_window.h"

namespace fernwick::db {

inline constexpr int64_t kRegistrationWindowNanos = 24LL * 3600 * 1000 * 1000 * 1000;
inline constexpr int64_t kRegistrationAttemptsPerWindow = 3;

class RegistrationLimiter {
 public:
  explicit RegistrationLimiter(MonotonicClock clock = monotonicNowNanos);

  // Ok: the attempt is allowed and counted. Otherwise kRateLimited with the
  // refusal "registration limit reached for this IP. Please try again in
  // <time left>"; a refusal changes nothing.
  Status CheckRegistrationLimit(const std::string& ip) EXCLUDES(rateLimitMutex);
  // Drops every entry whose window has ended.
  void CleanupOldAttempts() EXCLUDES(rateLimitMutex);

  size_t sizeForTest() EXCLUDES(rateLimitMutex);

 private:

  const MonotonicClock clock_;  // constant after construction
  // Taken alone, and only in writer mode: its reader side is never used.
  SharedMutex rateLimitMutex;
  AttemptWindow registrationAttempts GUARDED_BY(rateLimitMutex){kRegistrationWindowNanos,
                                                                 kRegistrationAttemptsPerWindow};
};

}  // namespace fernwick::db
