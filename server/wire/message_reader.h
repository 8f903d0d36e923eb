// A session's reader of its client's messages, in the connection's framing:
// length-prefixed frames or binary WebSocket messages. Either way a message
// is read in two steps, its start and then its payload, so that a session
// tells a clean end (kEndOfStream from begin) and a failure of each step
// apart, as its log lines do. Belongs to the session's thread; made once per
// connection, before its first message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"
#include "server/net/connection.h"
#include "server/wire/framing.h"
#include "server/wire/websocket.h"

namespace fernwick {

class Flusher;

// A token bucket of input bytes: perSecond of them come each second, up to
// burst; it starts full. Pure arithmetic on the times it is given; for one
// thread.
class InputBudget {
 public:
  using Clock = std::chrono::steady_clock;
  InputBudget(size_t perSecond, size_t burst, Clock::time_point now);

  // The bytes that may be read at now.
  size_t available(Clock::time_point now);
  // Takes a message of cost bytes if the bucket holds them (a message larger
  // than the burst needs a full bucket); it takes at most what is there.
  bool admit(size_t cost, Clock::time_point now);
  // Spends n bytes that the bucket holds (at most available()).
  void spend(size_t n);
  // When n bytes (at most the burst) will be there.
  Clock::time_point readyAt(size_t n, Clock::time_point now);

  size_t perSecond() const { return perSecond_; }
  size_t burst() const { return burst_; }

 private:
  void refill(Clock::time_point now);

  size_t perSecond_;
  size_t burst_;
  double tokens_;
  Clock::time_point at_;
};

class MessageReader : private SkipPacer {
 public:
  // flusher carries the WebSocket replies (pongs, closes) that reading makes.
  MessageReader(Connection& conn, Flusher& flusher)
      : framing_(conn.framing()), buffered_(conn), ws_(conn, buffered_, flusher) {}

  // From now on (once the client has logged in): a message begun must be
  // whole within frameDeadline of its first byte, and messages past the
  // budget are dropped unread (payload() skips their bytes, no faster than
  // the budget allows) and end the session once the connection has stayed
  // past it for overFor.
  void limitInput(std::chrono::nanoseconds frameDeadline, InputBudget budget,
                  std::chrono::nanoseconds overFor);

  // The start of the next message: its length, or its first WebSocket frame.
  // Fails as readLength does; for WebSocket also at a close (kEndOfStream) or
  // a frame that breaks the protocol (kMalformed).
  Status begin(uint32_t maxLength = kMaxClientFrame);
  // The payload of the message begun. Fails as readPayload does; kTooLarge
  // when a WebSocket message's fragments come to more than the limit;
  // kResourceExhausted when the connection stayed past its input budget for
  // too long (the text says so) or the budget of all arriving payloads closed
  // it. For a message past the budget: empty, and dropped() says so.
  Result<std::string> payload();
  // The message last begun was past the input budget.
  bool dropped() const { return dropped_; }
  // Its length (for WebSocket, its first frame's).
  uint32_t length() const { return length_; }

 private:
  Result<size_t> allow(size_t want) override;
  // Whether the message just begun fits the budget.
  void judge();

  const Framing framing_;
  BufferedReader buffered_;
  WebSocketReader ws_;
  uint32_t length_ = 0;
  bool dropped_ = false;
  // Set by limitInput.
  std::chrono::nanoseconds frameDeadline_{0};
  std::optional<InputBudget> budget_;
  std::chrono::nanoseconds overFor_{0};
  // Since when every message has been past the budget; none while within.
  std::optional<InputBudget::Clock::time_point> pastSince_;
};

}  // namespace fernwick
