// How long a test waits for what should happen at once, and a poll for a
// condition that comes true on another thread. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace fernwick::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Generous: a loaded machine under a sanitizer must never fail a test by
// being slow.
inline constexpr Millis kPatience{10000};

// Polls pred until it holds, up to timeout.
bool eventually(const std::function<bool()>& pred, Millis timeout = kPatience);

}  // namespace fernwick::test
