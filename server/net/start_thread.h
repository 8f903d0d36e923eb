// Starting a thread as a value: the system's refusal to make one (out of
// threads or memory) is an error to report, not an exception. For any
// thread.
#pragma once

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "common/status.h"

namespace fernwick {

// A thread that runs fn under name (at most 15 bytes, as the system shows
// it), or why the system would not make one (kResourceExhausted, with its
// text). Callers say which thread in their line, as in "Failed to start the
// accept thread: <reason>".
template <typename F>
Result<std::thread> startThread(const char* name, F&& fn) {
  try {
    return std::thread([name, fn = std::forward<F>(fn)]() mutable {
      pthread_setname_np(pthread_self(), name);
      fn();
    });
  } catch (const std::system_error& e) {
    return Status::error(StatusCode::kResourceExhausted, e.code().message());
  }
}

}  // namespace fernwick
