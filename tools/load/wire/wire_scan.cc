#include "tools/load/wire/wire_scan.h"

#include "protocol/frame.h"
#include "protocol/wire.h"

namespace fernwick::bench {
namespace {

using actions::ChatMessage;
using actions::PlayerState;
using actions::ServerMessage;

// Protocol Buffers wire types.
constexpr uint32_t kVarint = static_cast<uint32_t>(WireType::kVarint);
constexpr uint32_t kFixed64 = static_cast<uint32_t>(WireType::kFixed64);
constexpr uint32_t kLengthDelimited = static_cast<uint32_t>(WireType::kLengthDelimited);
constexpr uint32_t kFixed32 = static_cast<uint32_t>(WireType::kFixed32);

// The entry of a player and its id, as an encoder writes them first; the
// scanner looks for them byte by byte.
constexpr uint32_t kPlayerEntryTag = tagOf(ServerMessage::kPlayersFieldNumber, WireType::kLengthDelimited);
constexpr uint32_t kEntryIdTag = tagOf(PlayerState::kPlayerIdFieldNumber, WireType::kVarint);
static_assert(kPlayerEntryTag < 0x80 && kEntryIdTag < 0x80, "the scanner matches these tags as one byte");

// Reads a varint at p[0..n). Returns the number of bytes it took, 0 when it
// runs past n, or -1 when it is longer than ten bytes.
int readVarint(const uint8_t* p, size_t n, uint64_t* value) {
  if (n > 0 && p[0] < 0x80) {  // tags, lengths and small numbers
    *value = p[0];
    return 1;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i == n) return 0;
    v |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
    if ((p[i] & 0x80) == 0) {
      *value = v;
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

// Walks the fields of a complete message body, calling f(field, wireType,
// varintValue, bytes, length) for each; false on malformed data.
template <typename F>
bool forEachField(const uint8_t* p, size_t n, F&& f) {
  while (n > 0) {
    uint64_t tag = 0;
    int t = readVarint(p, n, &tag);
    if (t <= 0 || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return false;
    p += t;
    n -= static_cast<size_t>(t);
    uint32_t wire = static_cast<uint32_t>(tag & 7);
    uint32_t field = static_cast<uint32_t>(tag >> 3);
    uint64_t value = 0;
    size_t skip = 0;
    switch (wire) {
      case kVarint: {
        int v = readVarint(p, n, &value);
        if (v <= 0) return false;
        skip = static_cast<size_t>(v);
        f(field, wire, value, p, size_t{0});
        break;
      }
      case kFixed64: skip = 8; break;
      case kFixed32: skip = 4; break;
      case kLengthDelimited: {
        int v = readVarint(p, n, &value);
        if (v <= 0 || value > n - static_cast<size_t>(v)) return false;
        f(field, wire, value, p + v, static_cast<size_t>(value));
        skip = static_cast<size_t>(v) + static_cast<size_t>(value);
        break;
      }
      default: return false;
    }
    if (skip > n) return false;
    p += skip;
    n -= skip;
  }
  return true;
}

int32_t low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

size_t FrameScanner::unitSize(const uint8_t* p, size_t n) const {
  if (!inBody_) return 4;
  uint64_t tag = 0;
  int t = readVarint(p, n, &tag);
  if (t < 0) return kBroken;
  if (t == 0) return 0;
  size_t size = static_cast<size_t>(t);
  uint64_t value = 0;
  switch (tag & 7) {
    case kVarint: {
      int v = readVarint(p + size, n - size, &value);
      if (v < 0) return kBroken;
      if (v == 0) return 0;
      size += static_cast<size_t>(v);
      break;
    }
    case kFixed64: size += 8; break;
    case kFixed32: size += 4; break;
    case kLengthDelimited: {
      int v = readVarint(p + size, n - size, &value);
      if (v < 0 || value > remaining_) return kBroken;
      if (v == 0) return 0;
      size += static_cast<size_t>(v) + static_cast<size_t>(value);
      break;
    }
    default: return kBroken;
  }
  return size > remaining_ ? kBroken : size;
}

size_t FrameScanner::skipPlayers(const uint8_t* p, size_t n) {
  size_t at = 0;
  // The tag of a player entry, a one-byte length, then the tag of player_id
  // and its varint first inside the entry.
  while (n - at >= 4 && p[at] == kPlayerEntryTag && p[at + 1] >= 2 && p[at + 1] < 0x80 &&
         p[at + 2] == kEntryIdTag) {
    size_t len = p[at + 1];
    if (len + 2 > n - at || len + 2 > remaining_) break;
    uint64_t id = 0;
    if (readVarint(p + at + 3, len - 1, &id) <= 0) break;
    if (watching_ && low32(id) == watchId_) break;  // decoded in full by consume
    ++frame_.players;
    at += len + 2;
    remaining_ -= static_cast<uint32_t>(len + 2);
  }
  return at;
}

bool FrameScanner::consume(const uint8_t* p, size_t n) {
  if (!inBody_) {
    uint32_t len = readFrameLength(p);
    if (len > kMaxFrame) return false;
    frame_.payloadBytes = len;
    remaining_ = len;
    inBody_ = len > 0;
    frameDone_ = len == 0;
    return true;
  }
  remaining_ -= static_cast<uint32_t>(n);
  bool broken = false;  // a nested message did not decode
  bool ok = forEachField(
      p, n, [&](uint32_t field, uint32_t wire, uint64_t value, const uint8_t* bytes, size_t len) {
        if (wire == kVarint) {
          switch (field) {
            case ServerMessage::kPlayerIdFieldNumber: frame_.playerID = low32(value); break;
            case ServerMessage::kCurrentTickFieldNumber:
              frame_.currentTick = static_cast<int64_t>(value);
              break;
            case ServerMessage::kAuthSuccessFieldNumber: frame_.authSuccess = value != 0; break;
            case ServerMessage::kProtocolVersionFieldNumber: frame_.protocolVersion = low32(value); break;
            default: break;
          }
          return;
        }
        if (wire != kLengthDelimited) return;
        if (field == ServerMessage::kPlayersFieldNumber) {
          // Every entry but the first and the watched one is only counted. An
          // encoder writes player_id first, so most entries are passed over after
          // one varint; an entry in another order is decoded in full.
          uint64_t peek = 0;
          if (frame_.players > 0 && len > 1 && bytes[0] == kEntryIdTag &&
              readVarint(bytes + 1, len - 1, &peek) > 0 && !(watching_ && low32(peek) == watchId_)) {
            ++frame_.players;
            return;
          }
          int32_t id = 0, x = 0, y = 0;
          if (!forEachField(bytes, len, [&](uint32_t f, uint32_t w, uint64_t v, const uint8_t*, size_t) {
                if (w != kVarint) return;
                if (f == PlayerState::kPlayerIdFieldNumber) id = low32(v);
                if (f == PlayerState::kXFieldNumber) x = low32(v);
                if (f == PlayerState::kYFieldNumber) y = low32(v);
              })) {
            broken = true;
            return;
          }
          if (frame_.players == 0) {
            frame_.firstId = id;
            frame_.firstX = x;
            frame_.firstY = y;
          }
          if (watching_ && id == watchId_) {
            frame_.watchedFound = true;
            frame_.watchedX = x;
            frame_.watchedY = y;
          }
          ++frame_.players;
        } else if (field == ServerMessage::kChatMessagesFieldNumber) {
          int64_t stamp = 0;
          if (!forEachField(bytes, len, [&](uint32_t f, uint32_t w, uint64_t v, const uint8_t*, size_t) {
                if (f == ChatMessage::kTimestampFieldNumber && w == kVarint) stamp = static_cast<int64_t>(v);
              })) {
            broken = true;
            return;
          }
          if (frame_.chatLines == 0 || stamp > frame_.newestChatTimestamp) frame_.newestChatTimestamp = stamp;
          ++frame_.chatLines;
        } else if (field == ServerMessage::kErrorMessageFieldNumber) {
          frame_.errorMessage.assign(reinterpret_cast<const char*>(bytes), len);
        }
      });
  if (!ok || broken) return false;
  if (remaining_ == 0) {
    inBody_ = false;
    frameDone_ = true;
  }
  return true;
}

}  // namespace fernwick::bench
