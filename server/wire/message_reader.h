// A session's reader of its client's messages, in the connection's framing:
// length-prefixed frames or binary WebSocket messages. Either way a message
// is read in two steps, its start and then its payload, so that a session
// tells a clean end (kEndOfStream from begin) and a failure of each step
// apart, as its log lines do. Belongs to the session's thread; made once per
// connection, before its first message.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"
#include "server/net/connection.h"
#include "server/wire/framing.h"
#include "server/wire/websocket.h"

namespace fernwick {

class Flusher;

class MessageReader {
 public:
  // flusher carries the WebSocket replies (pongs, closes) that reading makes.
  MessageReader(Connection& conn, Flusher& flusher)
      : framing_(conn.framing()), buffered_(conn), ws_(conn, buffered_, flusher) {}

  // The start of the next message: its length, or its first WebSocket frame.
  // Fails as readLength does; for WebSocket also at a close (kEndOfStream) or
  // a frame that breaks the protocol (kMalformed).
  Status begin(uint32_t maxLength = kMaxClientFrame);
  // The payload of the message begun. Fails as readPayload does; kTooLarge
  // when a WebSocket message's fragments come to more than the limit.
  Result<std::string> payload();

 private:
  const Framing framing_;
  BufferedReader buffered_;
  WebSocketReader ws_;
  uint32_t length_ = 0;
};

}  // namespace fernwick
