// Real connected stream sockets for the socket layer's unit tests: the
// server's end wrapped in a Connection, the peer's end raw, and blocking reads
// and writes for the test's own end (pipes too). The raw end is the test
// thread's; the Connection goes wherever the test hands it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/net/connection.h"
#include "testing/fd.h"

namespace fernwick::test {

// Two connected stream sockets: `conn` wraps the server's end in a
// Connection, `peer` is the client's end, used raw by the test.
struct SocketPair {
  std::shared_ptr<Connection> conn;
  Fd peer;
};

enum class SocketKind { kUnix, kTcp };

inline const char* socketKindName(SocketKind kind) { return kind == SocketKind::kUnix ? "Unix" : "Tcp"; }

inline std::string socketParamName(const ::testing::TestParamInfo<SocketKind>& param) {
  return socketKindName(param.param);
}

SocketPair unixPair();
// A loopback TCP connection: server end accepted from a listener on an
// ephemeral port of 127.0.0.1.
SocketPair tcpPair();
inline SocketPair socketPair(SocketKind kind) { return kind == SocketKind::kUnix ? unixPair() : tcpPair(); }

void setBufferSizes(int fd, int sndbuf, int rcvbuf);

// Writes all of data to fd (blocking), false on failure.
bool writeAll(int fd, std::string_view data);
// Reads exactly n bytes from fd (blocking); fewer when the stream ends.
std::string readExactly(int fd, size_t n, size_t chunk = 65536);
// Reads until the end of the stream (or an error); sockets and pipes.
std::string readToEnd(int fd);
// Whatever fd has to read right now, waiting at most waitMillis for the
// first byte; empty when nothing arrives.
std::string readAvailable(int fd, int waitMillis = 50);

}  // namespace fernwick::test
