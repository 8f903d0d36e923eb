/*
 * Builds connected stream sockets within one process, one end wrapped in a shared Connection and
 * the other a plain Fd for the test. When a system call needed for the pair fails, the test fails
 * and a default pair is returned.
 */
#include "testing/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace fernwick::test {

SocketPair unixPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  return {std::make_shared<Connection>(fds[0]), Fd(fds[1])};
}

SocketPair tcpPair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
  // addr for connect.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen on loopback: " << std::strerror(errno);
    return {};
  }
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can connect before it accepts, because the kernel completes the handshake and
  // queues the connection on the listener.
  if (client.get() < 0 || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to loopback: " << std::strerror(errno);
    return {};
  }
  int server = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) {
    ADD_FAILURE() << "accept: " << std::strerror(errno);
    return {};
  }
  // Turns off Nagle's algorithm at both ends, which would otherwise hold small writes back while
  // earlier data is unacknowledged.
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::make_shared<Connection>(server), std::move(client)};
}

void setBufferSizes(int fd, int sndbuf, int rcvbuf) {
  // Zero or less leaves that size as it is.
  if (sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

}  // namespace fernwick::test
