// Cuts the bytes a server sends into frames (protocol/frame.h has the
// layout), keeping a partial frame across reads. Belongs to one thread at a
// time: the one reading the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"

namespace fernwick::client {

// The largest server frame a client accepts. Server frames are not bounded
// by the client's 1 MiB: a snapshot lists every player online (about 40
// bytes each with a short name, so ~400 KB for 10,000 players) and up to the
// 100 chat lines the server keeps, and names and chat texts are bounded
// only by the client frame, so 100 long lines alone make ~100 MiB. 256 MiB
// holds that worst case with room for thousands of long names, and still
// stops a broken stream (a length read from the middle of a frame) from
// tying up gigabytes. It costs nothing until the bytes arrive: the buffer
// grows with them, never to the length announced.
inline constexpr uint32_t kMaxServerFrame = 256u << 20;

class FrameReader {
 public:
  explicit FrameReader(uint32_t maxFrame = kMaxServerFrame) : maxFrame_(maxFrame) {}

  void append(const char* data, size_t n);

  // Takes the next whole frame's payload into payload: true when there was
  // one, false while it is incomplete. Fails with kTooLarge for a frame
  // announcing more than maxFrame (the stream cannot be trusted after it).
  Result<bool> next(std::string& payload);

  // Part of a frame is here: an end of stream now cuts a frame short.
  bool midFrame() const { return start_ < buf_.size(); }

 private:
  const uint32_t maxFrame_;
  std::string buf_;
  size_t start_ = 0;  // where the next frame begins in buf_
};

}  // namespace fernwick::client
