// A captured line writer for the server's unit tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace fernwick::test {

// A LineWriter whose lines are kept in memory.
class CapturedLog {
 public:
  explicit CapturedLog(bool dated = true)
      : writer_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
            },
            dated) {}

  LineWriter& writer() { return writer_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LineWriter writer_;  // last: its sink uses the members above
};

}  // namespace fernwick::test
