// Errors are values. A Status is either ok or carries a code, which callers
// test, beside the exact text that people read: the line an operator sees in
// the log or the error_message a client is sent. A Result<T> is a value or a
// failed Status; reading the value of a failed Result is a programming error
// and aborts the process. Both are plain values: safe to copy and move between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fernwick {

enum class StatusCode {
  kOk,
  // A connection, listener or client was closed (close(), a takeover, a
  // stop): what was asked of it will not happen.
  kClosed,
  // The stream ended cleanly, before the first byte of what was asked for.
  kEndOfStream,
  // The stream ended part-way through what was asked for.
  kUnexpectedEnd,
  // A frame, a message or a file is larger than its limit.
  kTooLarge,
  // A string that is not valid UTF-8 cannot be encoded or was decoded.
  kInvalidUtf8,
  // Bytes that are not the encoding of the expected message, or break the
  // WebSocket framing; a message that cannot be encoded.
  kMalformed,
  // Registration of a name that is taken.
  kUserExists,
  // Login with an unknown name or a wrong password.
  kInvalidCredentials,
  // An address has reached its limit of registrations or of failed logins.
  kRateLimited,
  // What was looked for is not there: a row, an account, a file, a store.
  kNotFound,
  // An operating-system call failed (sockets, files, threads).
  kIo,
  // The storage engine failed (SQLite's own errors).
  kStore,
  // A deadline passed: a frame not finished in time, a read past the
  // handshake's deadline, an accept, a connect, a wait for a reply.
  kTimedOut,
  // An argument or request that cannot be used: an address without a port,
  // a first action that is not a login, a name the rules refuse.
  kInvalidArgument,
  // The process or the system is out of a resource (descriptors, memory,
  // buffers): retrying at once only spins.
  kResourceExhausted,
};

// The code's name, for tests and diagnostics ("kClosed" -> "closed").
std::string_view statusCodeName(StatusCode code);

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok
  // code must not be kOk.
  static Status error(StatusCode code, std::string message) { return Status(code, std::move(message)); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  bool is(StatusCode code) const { return code_ == code; }
  // The error's text; empty for ok.
  const std::string& message() const { return message_; }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

namespace detail {
// Reports the misuse and aborts; in every build, not only in debug ones.
[[noreturn]] void failedResultValue(const Status& status);
}  // namespace detail

// A value, or the Status of why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}            // NOLINT: implicit on purpose
  Result(Status status) : status_(std::move(status)) {     // NOLINT: implicit on purpose
    if (status_.ok()) detail::failedResultValue(status_);  // a Result needs a value or an error
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  StatusCode code() const { return status_.code(); }
  const std::string& message() const { return status_.message(); }

  const T& value() const& {
    check();
    return *value_;
  }
  T& value() & {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

 private:
  void check() const {
    if (!ok()) detail::failedResultValue(status_);
  }

  std::optional<T> value_;
  Status status_;
};

}  // namespace fernwick
