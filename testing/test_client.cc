/*
 * Opens a blocking TCP socket, writes bytes to it and cuts the stream that comes back into
 * length-prefixed frames. fill() is the one place that reads the socket: it appends to buffer_,
 * from which readFrame() takes whole frames and readMessage() decodes them. authenticate() may
 * read snapshots before the reply it wants; it leaves them in kept_, which readMessage() empties
 * before it looks at the stream. The free functions hold the waiting rules apart from the
 * transport, taking the read as a callback.
 */
#include "testing/test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/fd.h"

namespace fernwick::test {

using actions::Action;
using actions::ServerMessage;
using Clock = std::chrono::steady_clock;

std::unique_ptr<TestClient> TestClient::connect(const std::string& host, uint16_t port,
                                                const ClientOptions& options) {
  sockaddr_storage addr{};
  socklen_t len;
  bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) ADD_FAILURE() << "bad address " << host;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) ADD_FAILURE() << "bad address " << host;
    len = sizeof *a;
  }
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  // Small writes go out at once instead of being held back to be merged with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options.receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  if (!options.source.empty()) {
    // Of the destination's family: an IPv6 source for an IPv6 host.
    sockaddr_storage src{};
    // The source port stays zero, so the kernel picks a free one at bind.
    socklen_t srcLen = 0;
    int parsed = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&src);
      a->sin6_family = AF_INET6;
      parsed = inet_pton(AF_INET6, options.source.c_str(), &a->sin6_addr);
      srcLen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&src);
      a->sin_family = AF_INET;
      parsed = inet_pton(AF_INET, options.source.c_str(), &a->sin_addr);
      srcLen = sizeof *a;
    }
    if (parsed != 1 || bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) {
      ADD_FAILURE() << "bind " << options.source << ": " << std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The message is built before ::close, which may overwrite errno.
    ADD_FAILURE() << "connect " << host << ":" << port << ": " << std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it. From here the client owns fd and
  // closes it in its destructor.
  return std::unique_ptr<TestClient>(new TestClient(fd));
}

TestClient::~TestClient() { close(); }

// Setting fd_ to -1 makes a second call, such as the destructor's, do nothing, and lets the other
// methods see that the client closed first.
void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Only the sending side ends; fd_ stays open, so replies can still be read.
void TestClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TestClient::sendRaw(std::string_view bytes) {
  // Sending nothing succeeds even after close(), as it always has.
  return bytes.empty() || (fd_ >= 0 && writeAll(fd_, bytes));
}

int TestClient::fill(Clock::time_point deadline) {
  // lastErrno_ is left untouched here, so after close() it may hold an older error; waitForClose()
  // therefore checks fd_ as well.
  if (fd_ < 0) return -2;
  for (;;) {
    // Worked out anew on each pass, so an interrupted poll does not extend the wait. A deadline
    // already past gives 0, not a negative number, which poll would take as no limit; bytes that
    // have already arrived are still picked up.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lastErrno_ = errno;
      return -2;
    }
    // At end of stream n is 0: nothing is appended and the 0 returned is the caller's sign for it.
    buffer_.append(chunk, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
}

TestClient::Read TestClient::readFrame(std::string& payload, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is looked at before the socket, since one recv may bring several frames or part
    // of one. On a timeout a partial frame stays in buffer_, and the next call goes on from there.
    if (buffer_.size() >= 4) {
      auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
      // The length is four bytes, highest first, and does not count itself: 00 00 01 02 gives 258,
      // so the frame is complete once 262 bytes are buffered.
      size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
      if (buffer_.size() >= 4 + n) {
        payload.assign(buffer_, 4, n);
        buffer_.erase(0, 4 + n);
        return Read::kFrame;
      }
    }
    int got = fill(deadline);
    if (got == 0) return Read::kEof;
    if (got == -1) return Read::kTimeout;
    if (got < 0) return Read::kError;
  }
}

std::optional<ServerMessage> TestClient::readMessage(Millis timeout) {
  // Kept snapshots arrived before anything still in buffer_, so they go first to preserve the
  // order of arrival.
  if (!kept_.empty()) {
    ServerMessage m = std::move(kept_.front());
    kept_.pop_front();
    return m;
  }
  std::string payload;
  if (readFrame(payload, timeout) != Read::kFrame) return std::nullopt;
  ServerMessage m;
  if (!m.ParseFromString(payload)) {
    ADD_FAILURE() << "a server frame does not decode (" << payload.size() << " bytes)";
    return std::nullopt;
  }
  return m;
}

std::optional<ServerMessage> waitForSnapshotWith(const ReadNext& next,
                                                 const std::function<bool(const ServerMessage&)>& pred,
                                                 Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded toward zero, so a deadline missed by less than a millisecond still allows one last
    // read with a timeout of 0. Each message passed over uses up part of the same total time.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() < 0) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if (isSnapshot(*m) && pred(*m)) return m;
  }
}

std::optional<ServerMessage> readAuthReplyWith(const ReadNext& next, std::deque<ServerMessage>& kept) {
  // Held apart from kept until the reply is found: TestClient's next takes from kept first, so a
  // snapshot put back there at once would be read again without end. If no reply comes, the
  // snapshots gathered here are dropped.
  std::deque<ServerMessage> early;
  for (;;) {
    // The patience is for each message, not for the whole wait.
    auto m = next(kPatience);
    if (!m) return std::nullopt;
    if (isSnapshot(*m)) {
      early.push_back(std::move(*m));
      continue;
    }
    for (auto& e : early) kept.push_back(std::move(e));
    return m;
  }
}

std::optional<ServerMessage> TestClient::waitForSnapshot(
    const std::function<bool(const ServerMessage&)>& pred, Millis timeout) {
  return waitForSnapshotWith([this](Millis left) { return readMessage(left); }, pred, timeout);
}

bool TestClient::waitForClose(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Frames are thrown away unread, which also keeps the buffer from growing while the server
    // goes on sending.
    buffer_.clear();
    int got = fill(deadline);
    if (got == 0) return true;
    if (got == -1) return false;
    // A reset counts as the server's close, but only while this client's own socket is open.
    if (got == -2) return fd_ >= 0 && (lastErrno_ == ECONNRESET || lastErrno_ == EPIPE);
  }
}

std::optional<ServerMessage> TestClient::authenticate(const Action& first, int32_t protocolVersion) {
  if (!send(build::auth(first, protocolVersion))) return std::nullopt;
  return readAuthReplyWith([this](Millis left) { return readMessage(left); }, kept_);
}

bool isSnapshot(const ServerMessage& m) {
  // A handshake reply sets at least one of these: success, an error text or a protocol version. A
  // new kind of reply that sets none of them would be passed over as a snapshot.
  return !m.auth_success() && m.error_message().empty() && m.protocol_version() == 0;
}

std::optional<actions::PlayerState> findPlayer(const ServerMessage& m, int32_t id) {
  for (const auto& p : m.players()) {
    if (p.player_id() == id) return p;
  }
  return std::nullopt;
}

// False also when the player is not listed at all.
bool showsAt(const ServerMessage& m, int32_t id, int32_t x, int32_t y) {
  auto p = findPlayer(m, id);
  return p && p->x() == x && p->y() == y;
}

std::vector<std::string> chatContents(const ServerMessage& m) {
  std::vector<std::string> out;
  for (const auto& c : m.chat_messages()) out.push_back(c.content());
  return out;
}

}  // namespace fernwick::test
