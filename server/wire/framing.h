// Reading and writing frames (protocol/frame.h has their layout) on a
// connection. A BufferedReader belongs to one session thread. writeMessage is safe from
// any thread: frames to one connection never interleave.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"
#include "protocol/frame.h"
#include "server/net/connection.h"
#include "server/limits.h"

namespace fernwick {

class Flusher;

// One per connection, made before its first frame and used for every frame:
// bytes fetched beyond one frame begin the next.
class BufferedReader {
 public:
  explicit BufferedReader(Connection& conn) : conn_(conn) {}

  enum class Outcome { kOk, kEof, kUnexpectedEof, kError };
  // Fills out[0, n). kEof: the stream ended before the first byte;
  // kUnexpectedEof: it ended after some; kError: error holds the reason.
  Outcome readFull(char* out, size_t n, std::string& error);

 private:
  Connection& conn_;
  char buf_[kReaderBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

struct ReadFailure {
  enum class Step { kLength, kPayload };
  Step step;
  // True for the clean end of the stream: no byte of the length was read.
  bool cleanEnd = false;
  // "EOF", "unexpected EOF", or the reason.
  std::string text;
};

// The next frame's payload, or where and why reading it failed. A length
// above maxLength fails the length step before any buffer is set aside.
[[nodiscard]] std::optional<ReadFailure> readMessage(BufferedReader& reader, std::string& payload,
                                                     uint32_t maxLength = kMaxClientFrame);

// Encodes message and writes it to conn as one frame, waiting until it is
// written. An encoding failure writes nothing.
Status writeMessage(Connection& conn, const google::protobuf::Message& message, Flusher& flusher);

}  // namespace fernwick
