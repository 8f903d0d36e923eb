// The operator's log (standard error, each line dated) and the standard-output
// writer (undated). Safe to call from any thread: each line is formatted, then
// written whole in one write under the writer's own lock, so lines of
// concurrent threads never mix.
//
// Lines carry text chosen by clients (names, chat). Control characters in it
// (0x00-0x1F and 0x7F, except the line's own final newline) are written as
// \n, \r, \t or \xHH, so no client can forge a line or reach an operator's
// terminal. The texts stay unchanged on the wire and in the store.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace fernwick {

// Appends message to out with control characters escaped and exactly one
// final newline.
void appendEscapedLine(std::string& out, std::string_view message);

class LineWriter {
 public:
  // Receives each finished line (prefix, escaped text, final newline).
  using Sink = std::function<void(std::string_view line)>;

  // dated: prefix each line with the local "YYYY/MM/DD HH:MM:SS ".
  LineWriter(int fd, bool dated);
  LineWriter(Sink sink, bool dated);

  void line(std::string_view message) EXCLUDES(mu_);

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) EXCLUDES(mu_) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes lines already made with appendEscapedLine, in one go.
  void block(std::string_view lines) EXCLUDES(mu_);

  // Writes many messages as lines, each whole, in one write: for the tick,
  // which logs one line per client and must not queue its senders on the
  // lock once per line.
  void lines(const std::vector<std::string>& messages) EXCLUDES(mu_);

 private:
  void emit(std::string_view text, bool prefixed = true) EXCLUDES(mu_);
  std::string_view prefixLocked() REQUIRES(mu_);

  // constant after construction
  const int fd_;
  const Sink sink_;
  const bool dated_;

  // Held for one write (or one call of the sink), and taken last: any other
  // lock may be held around it, none is taken under it.
  Mutex mu_;
  // The date prefix, made again when the second changes.
  int64_t prefixSecond_ GUARDED_BY(mu_) = -1;
  std::string prefix_ GUARDED_BY(mu_);
};

}  // namespace fernwick
