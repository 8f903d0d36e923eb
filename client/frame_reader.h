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
// by the client's 1 MiB: a snapshot lists every player online (up to 64
// bytes each with a name of the 32-byte rule) and carries every chat line
// posted since the last one, and each player may post three lines of up to
// 1,000 bytes a tick, so about 3.2 KB per player online when everyone talks
// at the limit: some 32 MB for 10,000 players, more than one server serves.
// 256 MiB holds eight times that, and still stops a broken stream (a length
// read from the middle of a frame) from tying up gigabytes. It costs nothing
// until the bytes arrive: the buffer grows with them, never to the length
// announced. (Names stored before the 32-byte rule may be longer, up to a
// client frame, and each costs its length in every snapshot and chat line:
// 256 accounts with names of 1 MiB online at once, or 64 talking, would
// pass 256 MiB.)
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
