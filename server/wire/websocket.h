// WebSocket framing as the game speaks it on /play: one binary message
// carries one encoded message, an ActionBatch from a client, a ServerMessage
// from the server. protocol/websocket.h has the frame's layout.
//
// Written by hand rather than with Boost.Beast's websocket::stream: that
// stream owns its socket and makes every write itself, while here the
// session thread reads with blocking calls and the tick sends one shared,
// pre-built frame to many clients without blocking (Connection::trySend and
// the flusher). Only the frame format is needed: protocol/websocket.h and
// this file.
//
// A WebSocketReader belongs to one session thread. The frame helpers are
// pure functions on bytes, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "protocol/websocket.h"
#include "server/net/connection.h"
#include "server/wire/framing.h"

namespace fernwick {

class Flusher;

namespace ws {

// Close codes (RFC 6455, 7.4.1) the server sends.
enum CloseCode : uint16_t {
  kNormalClosure = 1000,
  kGoingAway = 1001,  // the server stops
  kProtocolError = 1002,
  kUnsupportedData = 1003,  // a text message
  kInvalidPayload = 1007,   // a close reason that is not UTF-8
  kMessageTooBig = 1009,
};

// The most a server frame's header takes: 2 bytes and a 64-bit length.
inline constexpr size_t kMaxHeaderSize = 10;
// Control frames carry at most this much payload.
inline constexpr size_t kMaxControlPayload = 125;

// A whole server control frame.
std::string controlFrame(Opcode opcode, std::string_view payload);
// A close frame with code and no reason.
std::string closeFrame(uint16_t code);

}  // namespace ws

// Reads a client's binary messages from the connection's one BufferedReader.
// Control frames are handled as they come, also between the fragments of a
// message: a ping is answered with a pong of the same payload, a pong is
// passed over, and a close is answered with a close and ends the stream as a
// clean end does. Frames that break the protocol are answered with a close
// whose code says why (1002 for an unmasked frame or a bad sequence, 1003
// for a text message, 1007 for a close reason not UTF-8, 1009 for a message
// above the limit), and the read
// fails with that reason. Replies go out through the connection's one write
// path, from the reading thread.
class WebSocketReader {
 public:
  WebSocketReader(Connection& conn, BufferedReader& reader, Flusher& flusher)
      : conn_(conn), reader_(reader), flusher_(flusher) {}

  // Reads up to the first frame of the next binary message. Fails with
  // kEndOfStream ("EOF") at a close frame or an end of stream before the
  // frame, kUnexpectedEnd inside it, kTooLarge when it announces more than
  // maxLength, kMalformed for a protocol error or a text message, or with the
  // connection's error.
  Status begin(uint32_t maxLength = kMaxClientFrame);
  // The rest of the message begin() started, its fragments joined. Fails as
  // readPayload does, with kTooLarge when the fragments come to more than
  // maxLength, or for a protocol error.
  Result<std::string> payload();
  // The same for a message nobody will use: its bytes are read as pacer
  // allows and let go, its fragments still checked as payload() checks them.
  Status skipPayload(SkipPacer& pacer);
  // The length of the first frame of the message begun.
  uint64_t firstLength() const { return firstLength_; }
  // From now on each message must be whole within this time of its first
  // byte (control frames before it each start the count afresh).
  void setFrameDeadline(std::chrono::nanoseconds within) { frameDeadline_ = within; }

 private:
  // payload() and skipPayload(): out gets the bytes, or pacer lets them go.
  Status readMessageBody(std::string* out, SkipPacer* pacer);
  struct Header {
    bool fin = false;
    uint8_t opcode = 0;
    uint64_t length = 0;
    ws::Mask mask = {};
  };
  // One frame's header; atStart: no byte of the message has been read.
  Result<Header> readHeader(bool atStart);
  // A control frame's payload, then its reply. Ok for a ping or pong; for a
  // close, kEndOfStream once the close is answered.
  Status handleControl(const Header& header);
  // Answers with a close frame carrying code, and gives the failure to report.
  Status refuse(uint16_t code, StatusCode status, std::string reason);
  Status tooLarge(uint64_t length);
  void unmask(char* data, size_t n);

  Connection& conn_;
  BufferedReader& reader_;
  Flusher& flusher_;
  uint32_t maxLength_ = kMaxClientFrame;
  // The data frame being read.
  Header current_;
  size_t maskAt_ = 0;  // position in the masking key of the frame's next byte
  uint64_t firstLength_ = 0;
  std::chrono::nanoseconds frameDeadline_{0};
};

}  // namespace fernwick
