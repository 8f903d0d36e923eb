// Real connected stream sockets for the socket layer's unit tests: the
// server's end wrapped in a Connection, the peer's end raw (read and write it
// with fd.h). The raw end is the test thread's; the Connection goes wherever
// the test hands it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace fernwick::test
