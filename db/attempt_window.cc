/*
 * Keeps one window per address: count() opens it or adds to it, refund() takes an attempt back,
 * and dropEnded() clears ended windows.
 */
#include "db/attempt_window.h"

#include <iterator>

namespace fernwick::db {

AttemptWindow::Verdict AttemptWindow::count(const std::string& ip, int64_t now) {
  auto [it, inserted] = attempts_.try_emplace(ip, Attempts{1, now});
  if (inserted) return {true, 0};
  Attempts& attempts = it->second;
  const int64_t elapsed = now - attempts.firstTry;
  // At exactly windowNanos_ the window still stands, so a refusal can report 0 left.
  if (elapsed > windowNanos_) {
    attempts = Attempts{1, now};
    return {true, 0};
  }
  // A refusal changes nothing, so repeated tries don't prolong the wait.
  if (attempts.count >= limit_) return {false, windowNanos_ - elapsed};
  ++attempts.count;
  return {true, 0};
}

void AttemptWindow::refund(const std::string& ip) {
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) return;
  if (--it->second.count <= 0) attempts_.erase(it);
}

void AttemptWindow::dropEnded(int64_t now) {
  std::erase_if(attempts_, [&](const auto& entry) { return now - entry.second.firstTry > windowNanos_; });
}

}  // namespace fernwick::db
