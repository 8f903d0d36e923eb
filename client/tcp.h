// Opening the TCP connection to a server, within a deadline. Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace fernwick::client {

// A connected, blocking socket (close-on-exec, no-delay, keep-alive) to
// host:port, trying each address the name resolves to in turn; bound first
// to bindAddress unless it is empty. Fails with kInvalidArgument for a name
// that does not resolve, kTimedOut when no address answered in time, kIo
// with the system's text otherwise.
Result<int> connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                       const std::string& bindAddress = "");

}  // namespace fernwick::client
