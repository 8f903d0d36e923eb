#include "testing/ws_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "protocol/websocket.h"

namespace fernwick::test {

using actions::ServerMessage;
using Clock = std::chrono::steady_clock;

namespace {

// Reads from fd into out until the end of the stream, a reset or the
// deadline: 0 at the end, -1 on timeout, -2 on error (errnum set).
int readInto(int fd, std::string& out, Clock::time_point deadline, int& errnum, bool once) {
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait without limit, so a passed deadline becomes 0, which
    // still picks up data that has already arrived.
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errnum = errno;
      return -2;
    }
    if (n == 0) return 0;
    out.append(chunk, static_cast<size_t>(n));
    // With once set, the first chunk ends the call and its size is the result. Without it, reading
    // goes on, so the result is never positive.
    if (once) return static_cast<int>(n);
  }
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F may be, hence the cast
  // to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr ws::Mask kMask = {0x37, 0xfa, 0x21, 0x3d};

}  // namespace

HttpReply parseHttpReply(std::string raw) {
  HttpReply reply;
  reply.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  // Without a complete head the reply keeps status 0 and carries only raw, so callers can still
  // print what came.
  if (end == std::string::npos || !raw.starts_with("HTTP/1.")) return reply;
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  size_t at = raw.find("\r\n") + 2;
  // The last header's line break is the one at end, so at then becomes end + 2 and the loop stops.
  // A head with no headers starts there and skips the loop.
  while (at < end) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // A value of spaces alone gives npos here, which erases all of it.
      value.erase(0, value.find_first_not_of(' '));
      // A header that is repeated keeps its last value.
      reply.headers[lower(line.substr(0, colon))] = value;
    }
    at = eol + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

HttpReply httpExchange(uint16_t port, std::string_view request, Millis timeout) {
  auto client = TestClient::connect("127.0.0.1", port);
  if (!client) return {};
  // A server that answers before the whole request is in may reset the rest.
  (void)client->sendRaw(request);
  std::string raw;
  int errnum = 0;
  // The result is dropped on purpose: after a timeout or reset, whatever arrived is parsed all the
  // same.
  readInto(client->fd(), raw, Clock::now() + timeout, errnum, false);
  return parseHttpReply(std::move(raw));
}

HttpReply httpGet(uint16_t port, std::string_view target, std::string_view method) {
  return httpExchange(
      port, std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string upgradeRequest(std::string_view key) {
  return "GET /play HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         std::string(key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::unique_ptr<WsClient> WsClient::connect(uint16_t port, const ClientOptions& options) {
  auto tcp = TestClient::connect("127.0.0.1", port, options);
  if (!tcp || !tcp->sendRaw(upgradeRequest())) return nullptr;
  std::string received;
  int errnum = 0;
  auto deadline = Clock::now() + kPatience;
  // Reads chunk by chunk, because the connection stays open after an upgrade and waiting for its
  // end would use up the whole deadline.
  while (received.find("\r\n\r\n") == std::string::npos) {
    if (readInto(tcp->fd(), received, deadline, errnum, true) <= 0) break;
  }
  size_t end = received.find("\r\n\r\n");
  HttpReply head = parseHttpReply(received.substr(0, end == std::string::npos ? received.size() : end + 4));
  if (head.status != 101) {
    ADD_FAILURE() << "no upgrade at /play: " << head.raw;
    return nullptr;
  }
  // Status 101 implies that the blank line was found, so end is valid here. The rest may already
  // hold the server's first frames and becomes the initial buffer_.
  return std::unique_ptr<WsClient>(new WsClient(std::move(tcp), received.substr(end + 4)));
}

uint16_t WsClient::Frame::closeCode() const {
  if (payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                               static_cast<unsigned char>(payload[1]));
}

bool WsClient::sendFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  std::string frame;
  ws::appendHeader(frame, opcode, payload.size(), masked ? &kMask : nullptr, fin);
  size_t at = frame.size();
  frame += payload;
  // Masks only the copy behind the header, so the caller's payload is untouched.
  if (masked) ws::applyMask(frame.data() + at, payload.size(), kMask);
  return tcp_->sendRaw(frame);
}

bool WsClient::sendBinary(std::string_view payload, size_t fragment) {
  // An empty payload must take this path, as the loop below would send no frame for it.
  if (fragment == 0 || payload.size() <= fragment) return sendFrame(0x2, payload);
  // Ten bytes with fragment 4 go out as 4, 4 and 2 bytes with opcodes 2, 0 and 0, and fin set on
  // the last alone.
  for (size_t at = 0; at < payload.size(); at += fragment) {
    bool last = at + fragment >= payload.size();
    if (!sendFrame(at == 0 ? 0x2 : 0x0, payload.substr(at, fragment), last)) return false;
  }
  return true;
}

bool WsClient::send(const actions::ActionBatch& batch) { return sendBinary(batch.SerializeAsString()); }

bool WsClient::sendClose(uint16_t code) {
  // Set before sending, so that waitForCloseFrame takes the server's close as the answer and does
  // not reply again.
  closeSent_ = true;
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  return sendFrame(0x8, std::string_view(body, 2));
}

int WsClient::fill(Clock::time_point deadline) {
  // lastErrno_ is left as it was here, which is why waitForEnd checks fd() before trusting it.
  if (fd() < 0) return -2;
  return readInto(fd(), buffer_, deadline, lastErrno_, true);
}

WsClient::Read WsClient::readFrame(Frame& frame, Millis timeout) {
  if (!keptFrames_.empty()) {
    frame = std::move(keptFrames_.front());
    keptFrames_.pop_front();
    return Read::kFrame;
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (buffer_.size() >= 2) {
      auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
      EXPECT_EQ(b[1] & 0x80, 0) << "a server frame is masked";
      uint64_t n = b[1] & 0x7F;
      size_t header = 2;
      if (n == 126) header = 4;
      if (n == 127) header = 10;
      if (buffer_.size() >= header) {
        // Lengths of 126 and 127 announce a 2- or 8-byte length, high byte first: 126 followed by
        // 0x01 0x00 means 256.
        if (n >= 126) {
          n = 0;
          for (size_t i = 2; i < header; ++i) n = (n << 8) | b[i];
        }
        // An incomplete frame stays in buffer_, so a later call resumes it even after a timeout.
        if (buffer_.size() >= header + n) {
          frame.fin = (b[0] & 0x80) != 0;
          frame.opcode = b[0] & 0x0F;
          frame.payload.assign(buffer_, header, n);
          buffer_.erase(0, header + n);
          return Read::kFrame;
        }
      }
    }
    int got = fill(deadline);
    if (got == 0) return Read::kEof;
    if (got == -1) return Read::kTimeout;
    if (got < 0) return Read::kError;
  }
}

std::optional<ServerMessage> WsClient::readMessage(Millis timeout) {
  if (!keptMessages_.empty()) {
    ServerMessage m = std::move(keptMessages_.front());
    keptMessages_.pop_front();
    return m;
  }
  Frame frame;
  if (readFrame(frame, timeout) != Read::kFrame) return std::nullopt;
  if (frame.opcode != 0x2) {
    // The frame goes back in the queue that readFrame serves first, so further calls return none
    // at once until readFrame, waitForCloseFrame or waitForEnd removes it.
    keptFrames_.push_back(std::move(frame));
    return std::nullopt;
  }
  EXPECT_TRUE(frame.fin) << "the server fragments a message";
  ServerMessage m;
  if (!m.ParseFromString(frame.payload)) {
    ADD_FAILURE() << "a server message does not decode (" << frame.payload.size() << " bytes)";
    return std::nullopt;
  }
  return m;
}

std::optional<ServerMessage> WsClient::waitForSnapshot(const std::function<bool(const ServerMessage&)>& pred,
                                                       Millis timeout) {
  return waitForSnapshotWith([this](Millis left) { return readMessage(left); }, pred, timeout);
}

std::optional<ServerMessage> WsClient::authenticate(const actions::Action& first, int32_t protocolVersion) {
  if (!send(build::auth(first, protocolVersion))) return std::nullopt;
  return readAuthReplyWith([this](Millis left) { return readMessage(left); }, keptMessages_);
}

std::optional<uint16_t> WsClient::waitForCloseFrame(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    Frame frame;
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // One deadline covers all the frames passed over, so a steady stream of snapshots cannot
    // extend the wait.
    if (readFrame(frame, std::max(left, Millis(0))) != Read::kFrame) return std::nullopt;
    if (frame.opcode != 0x8) continue;
    // As a browser does: the close answered (unless it answers ours), then
    // no more to send.
    if (!closeSent_) (void)sendClose(frame.closeCode());
    tcp_->shutdownWrite();
    return frame.closeCode();
  }
}

bool WsClient::waitForEnd(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Emptied on each round, so a long stream does not pile up in memory.
    buffer_.clear();
    keptFrames_.clear();
    int got = fill(deadline);
    if (got == 0) return true;
    if (got == -1) return false;
    // A reset counts as an end, but a descriptor closed on our side does not, whatever errno an
    // earlier read left.
    if (got == -2) return fd() >= 0 && (lastErrno_ == ECONNRESET || lastErrno_ == EPIPE);
  }
}

}  // namespace fernwick::test
