// A TCP listener: the game's, one dual-stack socket on every local address
// of a port (IPv4 alone where the system has no IPv6), or the web's, a
// socket on each address a host name or literal stands for. Opened on the
// start-up thread; accept() is called by one accept thread alone, wake()
// from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "server/net/host_port.h"

namespace fernwick {

// One local address to listen on.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of host (an IPv4 or IPv6 literal, without brackets, or a
// name such as localhost) at port, resolved by the system; fails with the
// resolver's text.
Result<std::vector<ListenAddress>> resolveListenAddress(const std::string& host, uint16_t port);

class Listener {
 public:
  // label is the address as written in errors, like ":6969".
  static Result<std::unique_ptr<Listener>> listen(uint16_t port, const std::string& label);
  // A socket on each of addresses; one the system does not offer (IPv6 on a
  // host without it) is passed over as long as another one opens.
  static Result<std::unique_ptr<Listener>> listen(const std::vector<ListenAddress>& addresses,
                                                  const std::string& label);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }

  // A connection as accepted: its socket, with the options every connection
  // gets, and its peer's address taken from the accept itself (the peer may
  // be gone by the time anyone asks the socket).
  struct Accepted {
    int fd;
    Result<HostPort> peer;
  };
  // The next connection. Blocks until a connection, an error, wake() or the
  // deadline. Fails with kClosed once woken, with kTimedOut at the deadline,
  // with kResourceExhausted when the process or the system is out of
  // descriptors or memory (retrying at once only spins), with kIo otherwise.
  Result<Accepted> accept(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Waits up to d, or until wake(); false when woken.
  bool sleepFor(std::chrono::milliseconds d);
  // Makes accept() and sleepFor() return at once, now and from now on.
  void wake();

 private:
  Listener(std::vector<int> fds, int wakeFd, uint16_t port)
      : fds_(std::move(fds)), wakeFd_(wakeFd), port_(port) {}

  // A name stands for a few addresses at most (localhost: two).
  static constexpr size_t kMaxListenSockets = 16;
  const std::vector<int> fds_;
  const int wakeFd_;
  const uint16_t port_;
};

// no-delay, keep-alive after 15 s idle, every 15 s, 9 probes.
void setConnectionOptions(int fd);

// The backlog: /proc/sys/net/core/somaxconn, or 128 when unreadable.
int listenBacklog();

}  // namespace fernwick
