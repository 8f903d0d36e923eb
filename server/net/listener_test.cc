/*
 * Checks the listener with real sockets, on ports the kernel picks, and clients that connect over
 * loopback. One thread plays both sides: the kernel completes a connection into the listen queue
 * by itself, so connect returns before accept() is called. The tests share no listener, so each
 * can run alone.
 */
#include "server/net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "server/net/connection.h"
#include "testing/fd.h"

namespace fernwick {
namespace {

// The value starts at -1, which no test expects, so a failed getsockopt cannot pass for a set
// option.
int intOption(int fd, int level, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, option, &value, &len), 0);
  return value;
}

// Each line of the file begins with an address as 32 hex digits, and the one sought is ::1. If the
// file is missing, no line is read and the answer is false.
bool hasIpv6Loopback() {
  std::ifstream addresses("/proc/net/if_inet6");
  std::string line;
  while (std::getline(addresses, line)) {
    if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
  }
  return false;
}

// A client of the listener over IPv4 or IPv6 loopback.
test::Fd connectTo(int family, uint16_t port) {
  test::Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  }
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  return fd;
}

// One socket takes IPv4 and IPv6 clients; each accepted connection has
// no-delay and keep-alive after 15 s idle, every 15 s, 9 probes; an IPv4
// client's address reads as plain IPv4.
TEST(Listener, AcceptsBothFamiliesWithTheConnectionOptions) {
  auto listening = Listener::listen(0, ":0");
  ASSERT_TRUE(listening.ok()) << listening.message();
  Listener& listener = *listening.value();
  ASSERT_NE(listener.port(), 0);

  struct Case {
    int family;
    const char* host;
    const char* bareHost;  // the limiters' key: no brackets, no port
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1", "127.0.0.1"}, Case{AF_INET6, "[::1]", "::1"}}) {
    SCOPED_TRACE(c.host);
    if (c.family == AF_INET6 && !hasIpv6Loopback()) continue;  // a system without IPv6
    test::Fd client = connectTo(c.family, listener.port());
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted.ok()) << accepted.message();
    int fd = accepted->fd;
    Connection conn(fd, accepted->peer);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
    auto address = conn.remoteAddress();
    ASSERT_TRUE(address.ok());
    // Only the start is compared, as what follows the colon is the client's port, picked by the
    // kernel.
    EXPECT_EQ(address.value().text().rfind(std::string(c.host) + ":", 0), 0u) << address.value().text();
    EXPECT_EQ(address->host, c.bareHost);
    EXPECT_NE(address->port, 0);
  }
}

// A client that resets its connection before the server gets to it: the
// socket can no longer tell its peer, but the accept did.
TEST(Listener, ThePeerIsTakenFromTheAcceptEvenWhenItIsAlreadyGone) {
  auto listening = Listener::listen(0, ":0");
  ASSERT_TRUE(listening.ok()) << listening.message();
  test::Fd client = connectTo(AF_INET, listening.value()->port());
  // The client's own address is read before its socket is closed below; its port later shows that
  // the peer is this very client.
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ASSERT_EQ(getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &len), 0);
  // Lingering with a zero timeout makes the close send a reset instead of an orderly end.
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();

  // The connection was already queued, so accept still returns it after the reset.
  auto accepted = listening.value()->accept();
  ASSERT_TRUE(accepted.ok()) << accepted.message();
  Connection conn(accepted->fd, accepted->peer);
  ASSERT_TRUE(conn.remoteAddress().ok()) << conn.remoteAddress().message();
  EXPECT_EQ(conn.remoteAddress().value().text(), "127.0.0.1:" + std::to_string(ntohs(own.sin_port)));
  // Asking the socket now fails, as it would for a session asking later.
  Connection asking(dup(accepted->fd));
  // This Connection was given no peer, so it has to ask the socket, whose connection the reset has
  // ended.
  EXPECT_EQ(asking.remoteAddress().message(), "getpeername: transport endpoint is not connected");
}

TEST(Listener, BacklogIsTheSystemsMaximum) {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  // Stays 128 when the file cannot be opened, matching what listenBacklog() falls back to.
  int expected = 128;
  file >> expected;
  EXPECT_EQ(listenBacklog(), expected);
}

TEST(Listener, APortInUseFailsWithTheSystemsReason) {
  auto first = Listener::listen(0, ":0");
  ASSERT_TRUE(first.ok());
  std::string label = ":" + std::to_string(first.value()->port());
  // The first listener is still open, and SO_REUSEADDR does not let a second socket share a port
  // that is being listened on.
  auto second = Listener::listen(first.value()->port(), label);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "listen tcp " + label + ": bind: address already in use");
}

TEST(Listener, AcceptGivesUpAtItsDeadline) {
  auto listening = Listener::listen(0, ":0");
  ASSERT_TRUE(listening.ok());
  const auto start = std::chrono::steady_clock::now();
  auto accepted = listening.value()->accept(start + std::chrono::milliseconds(50));
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.code(), StatusCode::kTimedOut);
  // Holds because accept() rounds the time left up to whole milliseconds; rounded down, it could
  // return a fraction early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(Listener, WakeEndsABlockedAccept) {
  auto listening = Listener::listen(0, ":0");
  ASSERT_TRUE(listening.ok());
  // Woken before accept() is called: the eventfd stays readable, so the later call ends at once
  // and no second thread is needed.
  listening.value()->wake();
  auto accepted = listening.value()->accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.code(), StatusCode::kClosed);
}

}  // namespace
}  // namespace fernwick
