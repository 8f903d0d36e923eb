#include "server/net/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A listening socket of one family on every local address.
Opened openListening(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, "socket", errno};
  setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);  // IPv4 clients arrive here too
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    len = sizeof *v4;
  }
  const char* step = "bind";
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    step = "listen";
    if (listen(fd, listenBacklog()) == 0) return {fd};
  }
  Opened failed{-1, step, errno};
  ::close(fd);
  return failed;
}

uint16_t boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(uint16_t port, const std::string& label) {
  Opened opened = openListening(AF_INET6, port);
  // A system without IPv6 gets an IPv4 listener.
  if (opened.fd < 0 && (opened.errnum == EAFNOSUPPORT || opened.errnum == EADDRNOTAVAIL)) {
    opened = openListening(AF_INET, port);
  }
  if (opened.fd < 0) return sysError("listen tcp " + label + ": " + opened.step, opened.errnum);
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<Listener>(new Listener(opened.fd, wakeFd, boundPort(opened.fd)));
}

Listener::~Listener() {
  ::close(fd_);
  ::close(wakeFd_);
}

Result<Listener::Accepted> Listener::accept(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::Error(StatusCode::kTimedOut, "accept: deadline passed");
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return acceptFailure("poll", errno);
    }
    if (fds[1].revents) return Status::Error(StatusCode::kClosed, "listener closed");
    if (!fds[0].revents) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      setConnectionOptions(fd);
      return Accepted{fd, addressText(peer)};
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return acceptFailure("accept tcp", errno);
  }
}

bool Listener::sleepFor(std::chrono::milliseconds d) {
  pollfd fd{wakeFd_, POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(d.count())) == 0;
}

void Listener::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace fernwick
