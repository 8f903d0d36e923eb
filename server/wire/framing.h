// Reading and writing frames (protocol/frame.h has their layout) on a
// connection. A BufferedReader belongs to one session thread. writeMessage is
// safe from any thread: frames to one connection never interleave.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "protocol/frame.h"
#include "server/limits.h"
#include "server/net/connection.h"

namespace fernwick {

class Flusher;

// One per connection, made before its first frame and used for every frame:
// bytes fetched beyond one frame begin the next.
class BufferedReader {
 public:
  explicit BufferedReader(Connection& conn) : conn_(conn) {}

  // Fills out[0, n). Fails with kEndOfStream ("EOF") when the stream ended
  // before the first byte, kUnexpectedEnd ("unexpected EOF") when it ended
  // after some, or with the connection's read error.
  Status readFull(char* out, size_t n);
  // Waits, with no deadline of its own, until at least one byte is at hand,
  // then sets the connection's read deadline to `within` from now: a frame
  // must be whole within that time of its first byte, while the wait before
  // it may last. Fails as readFull does.
  Status startFrame(std::chrono::nanoseconds within);

  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
  char buf_[kReaderBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

// A frame is read in two steps, its length and then its payload, and each is
// a call of its own: readers report a failure of one step in other words than
// a failure of the other, and tell the clean end of a connection (kEndOfStream
// from readLength) from every other failure. readMessage takes both steps for
// readers that need not tell them apart.

// The next frame's length. Fails as readFull does, or with kTooLarge for a
// length above maxLength, before any buffer is set aside for the payload.
Result<uint32_t> readLength(BufferedReader& reader, uint32_t maxLength = kMaxClientFrame);

// The payload that a length just read announced. Its buffer grows as the
// bytes arrive (from kPayloadFirstStep, doubling), never to the announced
// length up front. Fails as readFull does: kEndOfStream when none of its
// bytes came, kUnexpectedEnd when some did.
Result<std::string> readPayload(BufferedReader& reader, uint32_t length);

// Over every reader of the process: payloads still arriving, and the bytes
// set aside for them. Safe from any thread.
struct ArrivingPayloads {
  size_t frames = 0;
  size_t bytes = 0;
};
ArrivingPayloads arrivingPayloads();

// The bytes all arriving payloads together may hold (kArrivingPayloadBudget
// unless a test sets less). Safe from any thread.
void setArrivingPayloadBudget(size_t bytes);

// Counts one arriving payload's buffer in arrivingPayloads() while it lives.
// When a payload's growth takes the total past the budget, the connection
// whose payload holds the most is closed (its reader's next read fails), so
// that no set of half-sent frames can take the process's memory. For one
// reading thread; the closing happens under a lock of its own, a leaf.
class ArrivingPayload {
 public:
  explicit ArrivingPayload(Connection& conn);
  ~ArrivingPayload();
  ArrivingPayload(const ArrivingPayload&) = delete;
  ArrivingPayload& operator=(const ArrivingPayload&) = delete;

  void grewTo(size_t bytes);
  // Once the budget closed this payload's connection: why, as a log line's
  // end ("its partly received frame holds ..."); empty until then.
  std::string closedForBudget() const;

 private:
  friend struct ArrivingRegistry;
  Connection& conn_;
  size_t bytes_ = 0;          // guarded by the registry's lock
  size_t closedAtBytes_ = 0;  // guarded by the registry's lock; 0 while open
  ArrivingPayload* prev_ = nullptr;
  ArrivingPayload* next_ = nullptr;
};

// Appends the next n bytes of the stream to payload, growing it as they
// arrive (by kPayloadFirstStep, then doubling what it holds), never by n up
// front. Fails as readFull does, counting from the first of the n bytes, or
// with kResourceExhausted (closedForBudget's text) when the budget of all
// arriving payloads closed the connection.
Status appendArriving(BufferedReader& reader, std::string& payload, size_t n, ArrivingPayload& arriving);

// Says how many bytes of a frame that nobody will use may be read now, at
// most want (at least 1), waiting as long as it must; fails to stop the
// reading. For one reading thread.
class SkipPacer {
 public:
  virtual ~SkipPacer() = default;
  virtual Result<size_t> allow(size_t want) = 0;
};

// Reads the next n bytes of the stream and lets them go, a few KiB at a
// time as pacer allows: memory stays the same whatever n is. Fails as
// readFull does, or with the pacer's failure.
Status skipArriving(BufferedReader& reader, size_t n, SkipPacer& pacer);

// The next frame's payload.
Result<std::string> readMessage(BufferedReader& reader, uint32_t maxLength = kMaxClientFrame);

// Puts the framing's header for a payload of n bytes in front of the payload
// in out: the four-byte length, or a binary WebSocket frame's header.
void appendFrameHeader(std::string& out, Framing framing, size_t n);
// payload framed for framing, as one contiguous frame.
std::shared_ptr<const std::string> framed(Framing framing, std::string_view payload);

// Encodes message and writes it to conn as one frame in the connection's
// framing, waiting until it is written. An encoding failure writes nothing.
Status writeMessage(Connection& conn, const google::protobuf::Message& message, Flusher& flusher);

}  // namespace fernwick
