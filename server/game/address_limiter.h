// Attempts counted per client address (the host, without the port), or per
// account, in a window that begins with the key's first counted attempt; a
// key that has used up its window is refused until it ends. One limiter,
// three uses: registrations (three a day) and failed logins (ten a quarter
// hour) per address, logins per account (five a second).
// Safe to call from any thread; every operation holds rateLimitMutex, alone,
// for its whole run. Its table lives in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/status.h"
#include "server/limits.h"

namespace fernwick {

// One use of the limiter: its window, how many attempts it allows in one,
// and the refusal's text before the time left.
struct AttemptPolicy {
  int64_t windowNanos;
  int64_t limit;
  std::string_view refusal;
};

inline constexpr AttemptPolicy kRegistrationPolicy{
    24LL * 3600 * 1000 * 1000 * 1000, 3, "registration limit reached for this IP. Please try again in "};
// Ten guesses a quarter of an hour is plenty for a person who mistypes, and
// under a thousand a day for a script that guesses.
inline constexpr AttemptPolicy kLoginPolicy{15LL * 60 * 1000 * 1000 * 1000, 10,
                                            "too many failed login attempts, try again in "};
inline constexpr AttemptPolicy kAccountLoginPolicy{kAccountLoginWindowNanos, kMaxLoginsPerAccount,
                                                   "too many logins to this account, try again in "};
inline constexpr int64_t kRegistrationWindowNanos = kRegistrationPolicy.windowNanos;
inline constexpr int64_t kLoginWindowNanos = kLoginPolicy.windowNanos;

class AddressLimiter {
 public:
  explicit AddressLimiter(AttemptPolicy policy, MonotonicClock clock = monotonicNowNanos);

  // Ok: the attempt is allowed and counted. Otherwise kRateLimited with the
  // policy's refusal and the time left in the window; a refusal changes
  // nothing.
  Status checkAttempt(const std::string& ip) EXCLUDES(rateLimitMutex);
  // Takes back one counted attempt of ip; with none left the address is
  // forgotten, so its next attempt begins a window of its own.
  void refundAttempt(const std::string& ip) EXCLUDES(rateLimitMutex);
  // Drops every entry whose window has ended; one that has not, refused or
  // not, stays.
  void CleanupOldAttempts() EXCLUDES(rateLimitMutex);

  size_t sizeForTest() EXCLUDES(rateLimitMutex);

 private:
  struct Attempts {
    int64_t count = 0;
    int64_t firstTry = 0;  // monotonic nanoseconds
  };

  const AttemptPolicy policy_;  // constant after construction
  const MonotonicClock clock_;  // constant after construction
  // Taken alone, and only in writer mode: its reader side is never used.
  SharedMutex rateLimitMutex;
  std::unordered_map<std::string, Attempts> attempts_ GUARDED_BY(rateLimitMutex);
};

// Registrations: asked before every REGISTER, before the store.
class RegistrationLimiter : public AddressLimiter {
 public:
  explicit RegistrationLimiter(MonotonicClock clock = monotonicNowNanos)
      : AddressLimiter(kRegistrationPolicy, std::move(clock)) {}
  Status CheckRegistrationLimit(const std::string& ip) { return checkAttempt(ip); }
};

// Failed logins: an allowed login counts as failed until refunded, so that
// logins tried at once cannot pass the limit together.
class LoginLimiter : public AddressLimiter {
 public:
  explicit LoginLimiter(MonotonicClock clock = monotonicNowNanos)
      : AddressLimiter(kLoginPolicy, std::move(clock)) {}
  Status checkLoginLimit(const std::string& ip) { return checkAttempt(ip); }
  // An allowed login that did not fail for its credentials (it succeeded, or
  // the store could not tell) no longer counts.
  void refundLoginAttempt(const std::string& ip) { refundAttempt(ip); }
};

// Logins per account, asked once the password was found right and before
// the player is admitted: a stranger's guesses cannot use them up.
class AccountLoginLimiter : public AddressLimiter {
 public:
  explicit AccountLoginLimiter(MonotonicClock clock = monotonicNowNanos,
                               int64_t limit = kAccountLoginPolicy.limit)
      : AddressLimiter({kAccountLoginPolicy.windowNanos, limit, kAccountLoginPolicy.refusal},
                       std::move(clock)) {}
  Status checkAccountLogin(int64_t playerID) { return checkAttempt(std::to_string(playerID)); }
};

}  // namespace fernwick
