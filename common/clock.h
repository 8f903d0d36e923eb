// Clocks that tests can replace. A clock is a plain function returning
// nanoseconds; the default ones read the system's clocks and are safe to call
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace fernwick {

// Nanoseconds since some fixed point; never steps back.
using MonotonicClock = std::function<int64_t()>;
// Nanoseconds since the Unix epoch; may step either way.
using WallClock = std::function<int64_t()>;

inline int64_t monotonicNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int64_t wallNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace fernwick
