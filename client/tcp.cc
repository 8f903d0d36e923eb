/*
 * Opens a TCP connection by resolving the host, and the local address if one is given, then trying
 * the resulting addresses one after another until one connects. Each attempt gets a fresh socket,
 * and all attempts share one deadline. A failed attempt closes its socket and leaves its status
 * behind, so the caller gets either a descriptor it must close or the last failure.
 */
#include "client/tcp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/sys_error.h"

namespace fernwick::client {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

Result<AddrList> resolve(const std::string& host, const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  // An empty service goes in as null, which leaves the port in the results 0; bound to that, the
  // socket gets a free port from the system.
  int rc = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &list);
  if (rc != 0) {
    // errno means something only for EAI_SYSTEM; the other codes have their own text.
    std::string text = rc == EAI_SYSTEM ? sysErrorText(errno) : gai_strerror(rc);
    return Status::error(StatusCode::kInvalidArgument, fmt::format("cannot resolve {}: {}", host, text));
  }
  return AddrList(list);
}

// One address: a non-blocking connect so that it can be given up at the
// deadline, then back to blocking for the Client's reads and writes.
Result<int> connectOne(const addrinfo& addr, const addrinfo* local, Clock::time_point deadline,
                       const std::string& label) {
  int fd = socket(addr.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket", errno);
  // The status is built before the close, so close cannot overwrite the errno it reports.
  auto fail = [&](Status status) {
    ::close(fd);
    return status;
  };
  if (local && bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
    return fail(sysError(fmt::format("bind {}", label), errno));
  }
  if (::connect(fd, addr.ai_addr, addr.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(sysError(fmt::format("connect {}", label), errno));
    for (;;) {
      // Rounded up: 0.4 ms left waits 1 ms, where truncation would give 0 and time out early.
      // Recomputed each pass, so interrupted polls do not extend the wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return fail(Status::error(StatusCode::kTimedOut, fmt::format("connect {}: timed out", label)));
      }
      pollfd p{fd, POLLOUT, 0};
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(sysError("poll", errno));
      if (rc > 0) break;
    }
    // A refused connect also wakes the poll, so only SO_ERROR tells success from failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(sysError(fmt::format("connect {}", label), err));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(sysError("fcntl", errno));
  int one = 1;
  // Every batch is small and wanted at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

}  // namespace

Result<int> connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                       const std::string& bindAddress) {
  // Set before the lookups, so the time they take is taken from the connects.
  auto deadline = Clock::now() + timeout;
  // Brackets keep an IPv6 address apart from the port: ::1 and 80 give [::1]:80.
  std::string label = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                          : fmt::format("{}:{}", host, port);
  auto addresses = resolve(host, std::to_string(port), AI_NUMERICSERV);
  if (!addresses.ok()) return addresses.status();
  AddrList local;
  if (!bindAddress.empty()) {
    auto bound = resolve(bindAddress, "", AI_NUMERICHOST | AI_PASSIVE);
    if (!bound.ok()) return bound.status();
    local = std::move(bound).value();
  }
  Status last = Status::error(StatusCode::kInvalidArgument, fmt::format("cannot resolve {}", host));
  for (const addrinfo* a = addresses->get(); a; a = a->ai_next) {
    const addrinfo* from = nullptr;
    for (const addrinfo* l = local.get(); l; l = l->ai_next) {
      if (l->ai_family == a->ai_family) from = l;
    }
    if (local && !from) {
      last = Status::error(StatusCode::kInvalidArgument,
                           fmt::format("bind {}: not of the address family of {}", bindAddress, label));
      continue;
    }
    auto fd = connectOne(*a, from, deadline, label);
    // A timeout ends the loop, since the shared deadline leaves no time for further addresses.
    if (fd.ok() || fd.code() == StatusCode::kTimedOut) return fd;
    last = fd.status();
  }
  return last;
}

}  // namespace fernwick::client
