/*
 * Records what a LineWriter emits and lets tests query it or block until it appears. The sink
 * stores each text whole in writes_, splits it into lines_ and counts each line in tally_, all
 * under mu_, then wakes the waiters. Queries take the same lock and return copies or numbers, and
 * the waits test their condition again after every wake-up.
 */
#include "testing/captured_log.h"

#include <algorithm>

namespace fernwick::test {

using Clock = std::chrono::steady_clock;

CapturedLines::CapturedLines(bool dated) : writer_(sink(), dated) {}

LineWriter::Sink CapturedLines::sink() {
  return [this](std::string_view text) {
    {
      MutexLock lock(mu_);
      writes_.emplace_back(text);
      while (!text.empty()) {
        size_t end = text.find('\n');
        lines_.emplace_back(text.substr(0, end));
        ++tally_[lines_.back()];
        // On the last piece without a newline, end is npos and end + 1 would wrap to 0, so the
        // loop would never finish. "a\nb" gives the lines "a" and "b".
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      }
    }
    // Sent after the lock is released, so that a woken thread need not wait for this one to let go
    // of mu_.
    changed_.notifyAll();
  };
}

std::vector<std::string> CapturedLines::lines() const {
  MutexLock lock(mu_);
  return writes_;
}

std::vector<std::string> CapturedLines::all() const {
  MutexLock lock(mu_);
  return lines_;
}

size_t CapturedLines::count(std::string_view exact) const {
  MutexLock lock(mu_);
  auto it = tally_.find(std::string(exact));
  return it == tally_.end() ? 0 : it->second;
}

size_t CapturedLines::countContaining(std::string_view text) const {
  MutexLock lock(mu_);
  // Counts lines, not occurrences: a line that holds text twice adds one.
  return static_cast<size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

size_t CapturedLines::countStartingWith(std::string_view prefix) const {
  MutexLock lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                           [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::optional<size_t> CapturedLines::indexOf(std::string_view exact, size_t from) const {
  MutexLock lock(mu_);
  // A from beyond the last line finds nothing.
  for (size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i] == exact) return i;
  }
  return std::nullopt;
}

std::optional<std::string> CapturedLines::startingWith(std::string_view prefix) const {
  MutexLock lock(mu_);
  for (const auto& l : lines_) {
    if (l.starts_with(prefix)) return l;
  }
  return std::nullopt;
}

bool CapturedLines::waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                              Millis timeout) const {
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    // Tested before the deadline, so even a zero timeout looks at the lines once, and a line that
    // comes just as time runs out still counts.
    if (pred(lines_)) return true;
    if (Clock::now() >= deadline) return false;
    changed_.waitUntil(lock, deadline);
  }
}

bool CapturedLines::waitFor(std::string_view exact, Millis timeout) const {
  return waitForCount(exact, 1, timeout);
}

bool CapturedLines::waitForPrefix(std::string_view prefix, size_t atLeast, Millis timeout) const {
  return waitUntil(
      [&](const std::vector<std::string>& lines) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                 return l.starts_with(prefix);
               })) >= atLeast;
      },
      timeout);
}

// Looks up tally_ instead of going through waitUntil(), so a wake-up costs one lookup however many
// lines have been captured.
bool CapturedLines::waitForCount(std::string_view exact, size_t n, Millis timeout) const {
  const std::string key(exact);
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  for (;;) {
    auto it = tally_.find(key);
    if (it != tally_.end() && it->second >= n) return true;
    if (Clock::now() >= deadline) return false;
    changed_.waitUntil(lock, deadline);
  }
}

}  // namespace fernwick::test
