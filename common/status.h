// Errors are values. A Status is either ok or carries the exact text that
// callers log or send to a client; a Result<T> is a value beside a Status.
// Both are plain values: safe to copy and move between threads.
#pragma once

#include <string>
#include <utility>

namespace fernwick {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  // The error's text; empty for ok.
  const std::string& message() const { return message_; }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

// A value and a Status. The value is meaningful only when ok(); on failure it
// holds whatever the operation documents (often a zero value).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(T value, Status status) : value_(std::move(value)), status_(std::move(status)) {}

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }
  const T& value() const { return value_; }
  T& value() { return value_; }

 private:
  T value_{};
  Status status_;
};

}  // namespace fernwick
