/*
 * Moves bytes through descriptors in loops, since one call may transfer only part of the data, and
 * retries calls that a signal interrupted. The readers return what they have gathered when a read
 * fails.
 */
#include "testing/fd.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fernwick::test {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; a SIGPIPE would by default kill
    // the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readExactly(int fd, size_t n, size_t chunk) {
  std::string out;
  out.reserve(n);
  std::vector<char> buf(chunk);
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes after the n-th stay queued for the next
    // read.
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  return out;
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string readAvailable(int fd, int waitMillis) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMillis) <= 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

}  // namespace fernwick::test
