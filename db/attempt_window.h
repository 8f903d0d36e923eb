// Attempts counted per client address in a window that begins with the
// address's first counted attempt: what the registration and login limiters
// share. A plain value with no lock of its own: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace fernwick::db {

class AttemptWindow {
 public:
  AttemptWindow(int64_t windowNanos, int64_t limit) : windowNanos_(windowNanos), limit_(limit) {}

  struct Verdict {
    bool counted;      // false: ip has used up its window; nothing was counted
    int64_t leftNanos;  // when not counted: the time left until the window ends
  };
  // Counts an attempt from ip at now (monotonic nanoseconds), unless ip has
  // used up its window. A window that has ended begins anew with this attempt.
  Verdict count(const std::string& ip, int64_t now);
  // Takes back one counted attempt of ip; with none left the address is
  // forgotten, so its next attempt begins a window of its own.
  void refund(const std::string& ip);
  // Forgets every address whose window has ended.
  void dropEnded(int64_t now);
  size_t size() const { return attempts_.size(); }

 private:
  struct Attempts {
    int64_t count = 0;
    int64_t firstTry = 0;  // monotonic nanoseconds
  };

  const int64_t windowNanos_;
  const int64_t limit_;
  std::unordered_map<std::string, Attempts> attempts_;
};

}  // namespace fernwick::db
