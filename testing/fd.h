// A file descriptor the test owns, closed when the Fd goes (unless released),
// and blocking reads and writes on the test's own end of a socket or pipe.
// Like the descriptor itself, an Fd is used by one thread at a time.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick::test {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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
