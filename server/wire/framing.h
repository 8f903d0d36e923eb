// Reading and writing frames (protocol/frame.h has their layout) on a
// connection. A BufferedReader belongs to one session thread. writeMessage is
// safe from any thread: frames to one connection never interleave.
#pragma once

#include <google/protobuf/message.h>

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

// Counts one arriving payload's buffer in arrivingPayloads() while it lives.
// For one reading thread.
class ArrivingPayload {
 public:
  ArrivingPayload();
  ~ArrivingPayload();
  ArrivingPayload(const ArrivingPayload&) = delete;
  ArrivingPayload& operator=(const ArrivingPayload&) = delete;

  void grewTo(size_t bytes);

 private:
  size_t bytes_ = 0;
};

// Appends the next n bytes of the stream to payload, growing it as they
// arrive (by kPayloadFirstStep, then doubling what it holds), never by n up
// front. Fails as readFull does, counting from the first of the n bytes.
Status appendArriving(BufferedReader& reader, std::string& payload, size_t n, ArrivingPayload& arriving);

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
