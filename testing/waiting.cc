/*
 * Polls every 5 ms and checks the deadline after pred, so even a zero timeout gets one try.
 */
#include "testing/waiting.h"

#include <thread>

namespace fernwick::test {

bool eventually(const std::function<bool()>& pred, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace fernwick::test
