/*
 * Gives each status code a fixed English name, and uses that name in the last message printed
 * before a misused Result ends the process.
 */
#include "common/status.h"

#include <cstdio>
#include <cstdlib>

namespace fernwick {

// The views point at string literals, so they stay valid for the whole run.
std::string_view statusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "ok";
    case StatusCode::kClosed: return "closed";
    case StatusCode::kEndOfStream: return "end of stream";
    case StatusCode::kUnexpectedEnd: return "unexpected end";
    case StatusCode::kTooLarge: return "too large";
    case StatusCode::kInvalidUtf8: return "invalid UTF-8";
    case StatusCode::kMalformed: return "malformed";
    case StatusCode::kUserExists: return "user exists";
    case StatusCode::kInvalidCredentials: return "invalid credentials";
    case StatusCode::kRateLimited: return "rate limited";
    case StatusCode::kNotFound: return "not found";
    case StatusCode::kIo: return "I/O";
    case StatusCode::kStore: return "store";
    case StatusCode::kTimedOut: return "timed out";
    case StatusCode::kInvalidArgument: return "invalid argument";
    case StatusCode::kResourceExhausted: return "resource exhausted";
  }
  // Reached only by a value that is no enumerator, such as a cast integer.
  return "unknown";
}

namespace detail {

// A Result built from an ok Status also ends here, and prints "(ok: )".
void failedResultValue(const Status& status) {
  // %s needs a terminating null, which a string_view does not promise, hence the std::string copy.
  std::fprintf(stderr, "fatal: a Result used without a value (%s: %s)\n",
               std::string(statusCodeName(status.code())).c_str(), status.message().c_str());
  // Must not return: value() would go on to dereference an empty optional.
  std::abort();
}

}  // namespace detail

}  // namespace fernwick
