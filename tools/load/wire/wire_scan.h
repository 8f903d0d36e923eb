// A streaming reader of ServerMessage frames for the load generator. It takes
// bytes as they come off a socket, in pieces of any size, and reports each
// frame as a FrameSummary without building the message: at 5,000 players a
// bot receives ~100 KB per tick, and a full decode of every PlayerState (one
// string each) would cost the load generator more CPU than the server spends
// sending. Of the players only the first entry and the watched one are
// decoded; the others are counted. Every top-level field of a ServerMessage is
// small (one player, one chat line, a varint), so only a partly received field
// is ever buffered.
//
// One scanner per connection; not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fernwick::bench {

// What one frame held, as far as the load generator needs it.
struct FrameSummary {
  uint32_t payloadBytes = 0;
  int32_t playerID = 0;         // player_id (welcome)
  bool authSuccess = false;     // auth_success
  int32_t protocolVersion = 0;  // protocol_version
  std::string errorMessage;     // error_message (refusals)
  int64_t currentTick = 0;      // current_tick (snapshots)
  uint32_t players = 0;         // number of PlayerState entries
  // The first entry (the welcome's own state).
  int32_t firstId = 0, firstX = 0, firstY = 0;
  // The entry whose id equals the watched id, if any.
  bool watchedFound = false;
  int32_t watchedX = 0, watchedY = 0;
  uint32_t chatLines = 0;
  int64_t newestChatTimestamp = 0;  // largest timestamp among the chat lines
};

class FrameScanner {
 public:
  // A frame that announces more than this is treated as a broken stream.
  static constexpr uint32_t kMaxFrame = 256u << 20;

  // Look for this player's entry in every later frame.
  void watch(int32_t playerID) {
    watchId_ = playerID;
    watching_ = true;
  }

  // Consumes n bytes. Calls onFrame(const FrameSummary&) for every frame that
  // completes. Returns false when the stream is not a sequence of well-formed
  // frames; the scanner is then unusable.
  template <typename OnFrame>
  bool feed(const uint8_t* p, size_t n, OnFrame&& onFrame);

  // How many more bytes complete the current frame (or its length prefix). A
  // reader that asks the socket for no more than this ends each read on a
  // frame boundary, so a receive timestamp belongs to that frame alone.
  size_t bytesToBoundary() const {
    if (inBody_) return remaining_ - carry_.size();
    return 4 - carry_.size();
  }

 private:
  // Size of the unit (length prefix or top-level field) starting at p: 0 when
  // its header is not complete yet, kBroken when the data cannot be a unit.
  static constexpr size_t kBroken = SIZE_MAX;
  size_t unitSize(const uint8_t* p, size_t n) const;
  // Takes one whole unit. Returns false on malformed data; sets frameDone_
  // when the unit ended the frame.
  bool consume(const uint8_t* p, size_t n);
  // Counts a run of whole PlayerState entries that need no decoding (see
  // consume) and returns the bytes they took; stops at anything else.
  size_t skipPlayers(const uint8_t* p, size_t n);

  bool inBody_ = false;
  uint32_t remaining_ = 0;  // payload bytes still to come (in body)
  bool frameDone_ = false;
  bool watching_ = false;
  int32_t watchId_ = 0;
  std::string carry_;  // a unit received in part
  FrameSummary frame_;
};

template <typename OnFrame>
bool FrameScanner::feed(const uint8_t* p, size_t n, OnFrame&& onFrame) {
  auto take = [&](const uint8_t* unit, size_t size) {
    if (!consume(unit, size)) return false;
    if (frameDone_) {
      frameDone_ = false;
      onFrame(static_cast<const FrameSummary&>(frame_));
      frame_ = FrameSummary{};
    }
    return true;
  };
  while (true) {
    if (!carry_.empty()) {
      auto* c = reinterpret_cast<const uint8_t*>(carry_.data());
      size_t need = unitSize(c, carry_.size());
      if (need == kBroken) return false;
      if (need == 0) {  // header still incomplete: one byte at a time
        if (n == 0) return true;
        carry_.push_back(static_cast<char>(*p++));
        --n;
        continue;
      }
      size_t missing = need - carry_.size();
      size_t step = missing < n ? missing : n;
      carry_.append(reinterpret_cast<const char*>(p), step);
      p += step;
      n -= step;
      if (carry_.size() < need) return true;
      std::string unit;
      unit.swap(carry_);
      if (!take(reinterpret_cast<const uint8_t*>(unit.data()), unit.size())) return false;
      continue;
    }
    if (n == 0) return true;
    if (inBody_ && frame_.players > 0) {
      size_t skipped = skipPlayers(p, n);
      p += skipped;
      n -= skipped;
      if (remaining_ == 0) {
        inBody_ = false;
        onFrame(static_cast<const FrameSummary&>(frame_));
        frame_ = FrameSummary{};
        continue;
      }
      if (n == 0) return true;
    }
    size_t need = unitSize(p, n);
    if (need == kBroken) return false;
    if (need == 0 || need > n) {
      carry_.assign(reinterpret_cast<const char*>(p), n);
      return true;
    }
    if (!take(p, need)) return false;
    p += need;
    n -= need;
  }
}

}  // namespace fernwick::bench
