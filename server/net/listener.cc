/*
 * Opens listening TCP sockets and hands out the connections that reach them. Both forms of
 * listen() make their sockets through openListening, add an eventfd and give it all to a Listener,
 * whose destructor closes it; a listen() that fails closes what it had opened. accept() polls the
 * eventfd along with the sockets, so one write by wake() ends the wait. Nothing reads that
 * eventfd, so it stays readable and ends later calls too.
 */
#include "server/net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/sys_error.h"
#include "server/limits.h"
#include "server/net/connection.h"

namespace fernwick {
namespace {

void setInt(int fd, int level, int option, int value) {
  (void)setsockopt(fd, level, option, &value, sizeof value);
}

}  // namespace

// Read anew for each socket opened. A file that is missing, or holds zero or less, gives
// kDefaultBacklog.
int listenBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (file >> n && n > 0) return n;
  return kDefaultBacklog;
}

void setConnectionOptions(int fd) {
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

namespace {

// An accept failure: out of a resource, or another I/O error.
Status acceptFailure(const char* what, int errnum) {
  bool exhausted = errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
  return sysError(what, errnum, exhausted ? StatusCode::kResourceExhausted : StatusCode::kIo);
}

// A listening socket, or the step that failed and its error number: the
// caller tells a system without IPv6 apart by the number.
struct Opened {
  int fd = -1;
  const char* step = "";
  int errnum = 0;
};

// A listening socket on addr; dualStack: IPv4 clients arrive on an IPv6
// socket too.
Opened openListening(const ListenAddress& at, bool dualStack) {
  const int family = at.addr.ss_family;
  // Non-blocking, since a client reported by poll can be gone before accept4 runs; a blocking
  // accept4 could then hang past the deadline and past wake().
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, "socket", errno};
  setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  // Set both ways, as the system's default can be either, and before bind, which settles what the
  // socket covers.
  if (family == AF_INET6) setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? 0 : 1);
  const char* step = "bind";
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), at.len) == 0) {
    step = "listen";
    if (listen(fd, listenBacklog()) == 0) return {fd};
  }
  // Taken before the close, which can change errno.
  Opened failed{-1, step, errno};
  ::close(fd);
  return failed;
}

// Every local address of one family at port.
ListenAddress anyAddress(int family, uint16_t port) {
  ListenAddress at;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at.addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(port);
    at.len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at.addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    at.len = sizeof *v4;
  }
  return at;
}

bool isAnyAddress(const ListenAddress& at) {
  if (at.addr.ss_family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&at.addr);
  return IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
}

// The system offers no such address (no IPv6, say).
bool notOffered(int errnum) { return errnum == EAFNOSUPPORT || errnum == EADDRNOTAVAIL; }

uint16_t boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

Result<std::vector<ListenAddress>> resolveListenAddress(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver can list an address once per type, and the second bind of
  // it would fail.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Status::error(
        StatusCode::kInvalidArgument,
        "lookup " + host + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  std::vector<ListenAddress> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ListenAddress at;
    std::memcpy(&at.addr, a->ai_addr, a->ai_addrlen);
    at.len = a->ai_addrlen;
    addresses.push_back(at);
  }
  freeaddrinfo(found);
  if (addresses.empty())
    return Status::error(StatusCode::kInvalidArgument, "lookup " + host + ": no address");
  return addresses;
}

Result<std::unique_ptr<Listener>> Listener::listen(uint16_t port, const std::string& label) {
  Opened opened = openListening(anyAddress(AF_INET6, port), true);
  // A system without IPv6 gets an IPv4 listener.
  if (opened.fd < 0 && notOffered(opened.errnum)) opened = openListening(anyAddress(AF_INET, port), false);
  if (opened.fd < 0) return sysError("listen tcp " + label + ": " + opened.step, opened.errnum);
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    Status failed = sysError("listen tcp " + label + ": eventfd", errno);
    ::close(opened.fd);
    return failed;
  }
  return std::unique_ptr<Listener>(new Listener({opened.fd}, wakeFd, boundPort(opened.fd)));
}

Result<std::unique_ptr<Listener>> Listener::listen(const std::vector<ListenAddress>& addresses,
                                                   const std::string& label) {
  std::vector<int> fds;
  Opened failed;
  uint16_t port = 0;
  // A copy, since its port may be rewritten. Once a socket is open, its port replaces that of each
  // later address: with port 0 and two addresses, if the first gets 40001, the second is bound to
  // 40001 too, and port() holds for both.
  for (ListenAddress at : addresses) {
    // accept() polls a fixed array with room for this many sockets, so further addresses are left
    // out.
    if (fds.size() == kMaxListenSockets) break;
    // Port 0 (any free port): every socket takes the one the first got.
    if (port != 0) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&at.addr);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&at.addr);
      (at.addr.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port) = htons(port);
    }
    Opened opened = openListening(at, isAnyAddress(at));
    if (opened.fd < 0) {
      if (notOffered(opened.errnum)) {
        if (failed.errnum == 0) failed = opened;
        continue;
      }
      // Any other error, such as a port in use, ends the whole listen, even when earlier sockets
      // opened.
      for (int fd : fds) ::close(fd);
      return sysError("listen tcp " + label + ": " + opened.step, opened.errnum);
    }
    fds.push_back(opened.fd);
    if (port == 0) port = boundPort(opened.fd);
  }
  if (fds.empty()) {
    return sysError("listen tcp " + label + ": " + failed.step,
                    failed.errnum ? failed.errnum : EADDRNOTAVAIL);
  }
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    Status noWake = sysError("listen tcp " + label + ": eventfd", errno);
    for (int fd : fds) ::close(fd);
    return noWake;
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fds), wakeFd, port));
}

// Wakes nobody, so accept() and sleepFor() must have returned before this runs.
Listener::~Listener() {
  for (int fd : fds_) ::close(fd);
  ::close(wakeFd_);
}

// Each pass works out the time left anew, so interruptions do not push the deadline back. When
// poll times out, no entry has events and the next pass finds the deadline passed. The accepted
// descriptor is the caller's to close.
Result<Listener::Accepted> Listener::accept(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounded up: 0.4 ms left becomes 1 and is waited out. Rounded down it would be 0, and the
      // call would end before its deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::error(StatusCode::kTimedOut, "accept: deadline passed");
      // poll takes an int, so a wait longer than INT32_MAX milliseconds, about 24.8 days, is done
      // in several passes.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    // The wake-up first, then one entry per listening socket.
    pollfd fds[kMaxListenSockets + 1];
    const size_t n = std::min(fds_.size(), kMaxListenSockets);
    fds[0] = {wakeFd_, POLLIN, 0};
    for (size_t i = 0; i < n; ++i) fds[i + 1] = {fds_[i], POLLIN, 0};
    if (poll(fds, n + 1, timeout) < 0) {
      if (errno == EINTR) continue;
      return acceptFailure("poll", errno);
    }
    // Tested before the sockets, so a woken listener hands out nothing more, even with clients
    // queued.
    if (fds[0].revents) return Status::error(StatusCode::kClosed, "listener closed");
    for (size_t i = 0; i < n; ++i) {
      if (!fds[i + 1].revents) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(fds_[i], reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        setConnectionOptions(fd);
        return Accepted{fd, hostPortOf(peer)};
      }
      // Nothing accepted here this time. The other sockets get their turn, and poll reports this
      // one again if a client still waits.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return acceptFailure("accept tcp", errno);
    }
  }
}

// Polls the eventfd alone, so queued clients do not cut the pause short. Zero from poll means the
// full time passed; after wake() this returns false without waiting.
bool Listener::sleepFor(std::chrono::milliseconds d) {
  pollfd fd{wakeFd_, POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(d.count())) == 0;
}

void Listener::wake() {
  // Fails only when the counter is full: woken already.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace fernwick
