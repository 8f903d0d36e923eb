// Clients of the web listener for end-to-end tests: a raw HTTP exchange
// (send any bytes, read the reply to the end), and a WebSocket game client
// that upgrades at /play and then speaks frames as a browser would, or
// breaks the protocol as a test asks (unmasked, fragmented, text, any
// opcode). One client belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.pb.h"
#include "testing/test_client.h"
#include "testing/waiting.h"

namespace fernwick::test {

struct HttpReply {
  int status = 0;                              // 0: no reply came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// Sends request (raw bytes, as written) to 127.0.0.1:port and reads until
// the server ends the connection or timeout passes.
HttpReply httpExchange(uint16_t port, std::string_view request, Millis timeout = kPatience);
// A GET (or another method) of target with nothing but Host.
HttpReply httpGet(uint16_t port, std::string_view target, std::string_view method = "GET");
// The reply in raw (a head, then a body), parsed; status 0 when there is no
// status line.
HttpReply parseHttpReply(std::string raw);

// The upgrade request of a browser at /play, with key as its Sec-WebSocket-Key.
std::string upgradeRequest(std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==");

class WsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades at /play. Fails the current
  // test and returns null when the server does not switch protocols.
  static std::unique_ptr<WsClient> connect(uint16_t port, const ClientOptions& options = {});

  struct Frame {
    uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
    // A close frame's code, 0 when it has none.
    uint16_t closeCode() const;
  };

  // One frame as given; masked with a fixed key unless masked is false.
  bool sendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true);
  bool sendRaw(std::string_view bytes) { return tcp_->sendRaw(bytes); }
  // One binary message, as one frame or split into fragments of at most
  // fragment bytes each.
  bool sendBinary(std::string_view payload, size_t fragment = 0);
  bool send(const actions::ActionBatch& batch);
  bool sendClose(uint16_t code);

  enum class Read { kFrame, kTimeout, kEof, kError };
  // The next frame of any kind.
  Read readFrame(Frame& frame, Millis timeout = kPatience);
  // The next binary message, decoded; none on timeout, end of stream, or a
  // frame that is not binary (kept for readFrame).
  std::optional<actions::ServerMessage> readMessage(Millis timeout = kPatience);
  std::optional<actions::ServerMessage> waitForSnapshot(
      const std::function<bool(const actions::ServerMessage&)>& pred, Millis timeout = kPatience);
  std::optional<actions::ServerMessage> nextSnapshot(Millis timeout = kPatience) {
    return waitForSnapshot([](const actions::ServerMessage&) { return true; }, timeout);
  }
  std::optional<actions::ServerMessage> authenticate(const actions::Action& first,
                                                     int32_t protocolVersion = 1);

  // Reads, passing over binary messages, until a close frame: its code (0
  // for none); nullopt when the stream ended first or timeout passed. Then,
  // as a browser does, answers it (unless it answered a close of ours) and
  // sends no more.
  std::optional<uint16_t> waitForCloseFrame(Millis timeout = kPatience);
  // Reads and discards until the server ends the stream: true on end of
  // stream or a reset.
  bool waitForEnd(Millis timeout = kPatience);

  void close() { tcp_->close(); }
  int fd() const { return tcp_->fd(); }

 private:
  explicit WsClient(std::unique_ptr<TestClient> tcp, std::string early)
      : tcp_(std::move(tcp)), buffer_(std::move(early)) {}
  // Appends what arrives within the deadline: bytes read, 0 at end of
  // stream, -1 on timeout, -2 on error.
  int fill(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<TestClient> tcp_;
  std::string buffer_;  // received, not yet taken
  std::deque<Frame> keptFrames_;
  std::deque<actions::ServerMessage> keptMessages_;
  int lastErrno_ = 0;
  bool closeSent_ = false;
};

}  // namespace fernwick::test
