// The TCP listener: one dual-stack socket on every local address of a port
// (IPv4 alone where the system has no IPv6). Opened on the start-up thread;
// accept() is called by the accept thread alone, wake() from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"

namespace fernwick {

class Listener {
 public:
  // label is the address as written in errors, like ":6969".
  static Result<std::unique_ptr<Listener>> Listen(uint16_t port, const std::string& label);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }

  // A connection as accepted: its socket, with the options every connection
  // gets, and its peer's address taken from the accept itself (the peer may
  // be gone by the time anyone asks the socket).
  struct Accepted {
    int fd;
    Result<std::string> peer;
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
  Listener(int fd, int wakeFd, uint16_t port) : fd_(fd), wakeFd_(wakeFd), port_(port) {}

  const int fd_;
  const int wakeFd_;
  const uint16_t port_;
};

// no-delay, keep-alive after 15 s idle, every 15 s, 9 probes.
void setConnectionOptions(int fd);

// The backlog: /proc/sys/net/core/somaxconn, or 128 when unreadable.
int listenBacklog();

}  // namespace fernwick
