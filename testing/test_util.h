// Helpers shared by the server's unit tests: hex texts, real socket pairs,
// raw reads and writes on the test's own end, a captured line writer, and a
// capture of standard error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/actions.pb.h"
#include "server/net/connection.h"
#include "common/log.h"

namespace fernwick::test {

// "08 07 12" -> the bytes 0x08 0x07 0x12. Spaces are ignored.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) {
      ADD_FAILURE() << "bad hex digit in " << hex;
      return out;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
  return out;
}

// The bytes as upper-case hex pairs separated by spaces ("08 07 12").
inline std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// n bytes of a pattern that shows any shift, loss or reordering.
inline std::string patternBytes(size_t n, unsigned seed = 0) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  }
  return out;
}

inline std::string frameOf(std::string_view payload) {
  auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

// A file descriptor closed when it goes out of scope (unless released).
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

inline SocketPair unixPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  return {std::make_shared<Connection>(fds[0]), Fd(fds[1])};
}

// A loopback TCP connection: server end accepted from a listener on an
// ephemeral port of 127.0.0.1.
inline SocketPair tcpPair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen on loopback: " << std::strerror(errno);
    return {};
  }
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0 || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to loopback: " << std::strerror(errno);
    return {};
  }
  int server = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) {
    ADD_FAILURE() << "accept: " << std::strerror(errno);
    return {};
  }
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::make_shared<Connection>(server), std::move(client)};
}

inline SocketPair socketPair(SocketKind kind) { return kind == SocketKind::kUnix ? unixPair() : tcpPair(); }

inline void setBufferSizes(int fd, int sndbuf, int rcvbuf) {
  if (sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

// Writes all of data to fd (blocking), false on failure.
inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly n bytes from fd (blocking); fewer when the stream ends.
inline std::string readExactly(int fd, size_t n, size_t chunk = 65536) {
  std::string out;
  out.reserve(n);
  std::vector<char> buf(chunk);
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  return out;
}

// Reads until the end of the stream (or an error); sockets and pipes.
inline std::string readToEnd(int fd) {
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

// Whatever fd has to read right now, waiting at most waitMillis for the
// first byte; empty when nothing arrives.
inline std::string readAvailable(int fd, int waitMillis = 50) {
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

// Splits a dated log line, "YYYY/MM/DD HH:MM:SS message\n", into its stamp
// and its message (without the newline). False when the line has another
// shape: a field out of range, no final newline, or a newline inside.
inline bool splitDatedLine(std::string_view line, std::string* stamp, std::string* message) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at) { return (line[at] - '0') * 10 + (line[at + 1] - '0'); };
  int month = num(5), day = num(8), hour = num(11), minute = num(14), second = num(17);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::string_view rest = line.substr(kShape.size(), line.size() - kShape.size() - 1);
  if (rest.find('\n') != std::string_view::npos) return false;
  if (stamp) *stamp = std::string(line.substr(0, kShape.size() - 1));
  if (message) *message = std::string(rest);
  return true;
}

// A LineWriter whose lines are kept in memory.
class CapturedLog {
 public:
  explicit CapturedLog(bool dated = true)
      : writer_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
            },
            dated) {}

  LineWriter& writer() { return writer_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LineWriter writer_;  // last: its sink uses the members above
};

// Redirects file descriptor 2 to a temporary file while alive; text() gives
// what was written to it so far.
class StderrCapture {
 public:
  StderrCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fernwick-stderr-XXXXXX").string();
    file_ = Fd(::mkstemp(pattern.data()));
    path_ = pattern;
    std::fflush(stderr);
    saved_ = Fd(::dup(2));
    if (file_.get() < 0 || saved_.get() < 0 || ::dup2(file_.get(), 2) < 0) {
      ADD_FAILURE() << "cannot redirect stderr: " << std::strerror(errno);
    }
  }
  ~StderrCapture() {
    restore();
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  void restore() {
    if (saved_.get() < 0) return;
    std::fflush(stderr);
    ::dup2(saved_.get(), 2);
    saved_.reset();
  }

  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(file_.get(), buf, sizeof buf, offset);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  Fd file_;
  Fd saved_;
  std::string path_;
};

// The welcome of player 7, "ann", at (3, 4): client authors check their
// decoders against its bytes.
inline actions::ServerMessage exampleWelcome() {
  actions::ServerMessage m;
  m.set_player_id(7);
  actions::PlayerState* p = m.add_players();
  p->set_player_id(7);
  p->set_x(3);
  p->set_y(4);
  p->set_username("ann");
  m.set_auth_success(true);
  m.set_protocol_version(1);
  return m;
}

// Actions as a client sends them.
inline actions::Action moveAction(int32_t x, int32_t y) {
  actions::Action a;
  a.set_type(actions::Action::MOVE);
  a.set_x(x);
  a.set_y(y);
  return a;
}

inline actions::Action chatAction(const std::string& text) {
  actions::Action a;
  a.set_type(actions::Action::CHAT);
  a.set_chat_message(text);
  return a;
}

}  // namespace fernwick::test
