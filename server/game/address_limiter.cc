/*
 * Counts attempts per key in windows timed by the injected clock. A check opens a window, adds to
 * its count or refuses; a refund takes one count back. Cleanup uses the same end-of-window test as
 * the check, so it drops just the entries that the next check would start afresh.
 */
#include "server/game/address_limiter.h"

#include <iterator>
#include <utility>

#include "db/duration_text.h"

namespace fernwick {

AddressLimiter::AddressLimiter(AttemptPolicy policy, MonotonicClock clock)
    : policy_(policy), clock_(std::move(clock)) {}

Status AddressLimiter::checkAttempt(const std::string& ip) {
  WriterLock lock(rateLimitMutex);
  const int64_t now = clock_();
  auto [it, inserted] = attempts_.try_emplace(ip, Attempts{1, now});
  if (inserted) return Status();
  Attempts& attempts = it->second;
  const int64_t elapsed = now - attempts.firstTry;
  // Strictly greater: at exactly windowNanos a full window still refuses, with 0s left.
  if (elapsed > policy_.windowNanos) {
    attempts = Attempts{1, now};
    return Status();
  }
  if (attempts.count >= policy_.limit) {
    return Status::error(StatusCode::kRateLimited,
                         std::string(policy_.refusal) + db::durationText(policy_.windowNanos - elapsed));
  }
  ++attempts.count;
  return Status();
}

void AddressLimiter::refundAttempt(const std::string& ip) {
  WriterLock lock(rateLimitMutex);
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) return;
  // Going from 2 to 1 the entry keeps its firstTry, so the window does not move.
  if (--it->second.count <= 0) attempts_.erase(it);
}

void AddressLimiter::CleanupOldAttempts() {
  WriterLock lock(rateLimitMutex);
  const int64_t now = clock_();
  std::erase_if(attempts_,
                [&](const auto& entry) { return now - entry.second.firstTry > policy_.windowNanos; });
}

size_t AddressLimiter::sizeForTest() {
  WriterLock lock(rateLimitMutex);
  return attempts_.size();
}

}  // namespace fernwick
