// Log lines kept in memory for tests to look at and wait for: a LineWriter's
// sink, or a writer of its own. Lines may arrive from any thread and be read
// or waited for from any other.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/mutex.h"
#include "testing/waiting.h"

namespace fernwick::test {

class CapturedLines {
 public:
  // dated: whether writer() starts its lines with the date, as the
  // operator's log does.
  explicit CapturedLines(bool dated = true);
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // A sink for a LineWriter of the caller's; it may be handed several
  // finished lines at once. The CapturedLines must outlive the writer.
  LineWriter::Sink sink();
  // The capture's own writer, into sink().
  LineWriter& writer() { return writer_; }

  // Every text the sink was handed, as it came: a date prefix and the final
  // newline included, several lines written together as one entry. For
  // tests of how the writer writes.
  std::vector<std::string> lines() const;

  // Every line, each without its final newline.
  std::vector<std::string> all() const;
  bool has(std::string_view exact) const { return count(exact) > 0; }
  size_t count(std::string_view exact) const;
  size_t countContaining(std::string_view text) const;
  size_t countStartingWith(std::string_view prefix) const;
  // Index of the first line equal to exact at or after from.
  std::optional<size_t> indexOf(std::string_view exact, size_t from = 0) const;
  // The first line that starts with prefix.
  std::optional<std::string> startingWith(std::string_view prefix) const;

  // Waits until pred holds for the lines, up to timeout. pred runs under the
  // lock: it must look only at its argument.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 Millis timeout = kPatience) const;
  bool waitFor(std::string_view exact, Millis timeout = kPatience) const;
  bool waitForPrefix(std::string_view prefix, size_t atLeast = 1, Millis timeout = kPatience) const;
  // Waits until at least n lines equal exact.
  bool waitForCount(std::string_view exact, size_t n, Millis timeout = kPatience) const;

 private:
  mutable Mutex mu_;
  mutable CondVar changed_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> tally_ GUARDED_BY(mu_);  // how often each line came
  LineWriter writer_;                                              // last: its sink uses the members above
};

}  // namespace fernwick::test
