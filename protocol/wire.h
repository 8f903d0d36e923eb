// Pieces of the proto3 wire format, for frames assembled from parts encoded
// once and shared (see tick.h). Concatenated fields in increasing number
// order are exactly the encoding of the whole message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fernwick {

// Field numbers of ServerMessage that a snapshot carries.
inline constexpr uint32_t kServerMessagePlayersField = 2;
inline constexpr uint32_t kServerMessageTickField = 3;
inline constexpr uint32_t kServerMessageChatField = 4;

inline void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited field: tag, length, bytes.
inline void appendLengthDelimited(std::string& out, uint32_t field, std::string_view bytes) {
  appendVarint(out, (uint64_t{field} << 3) | 2);
  appendVarint(out, bytes.size());
  out.append(bytes);
}

// A varint field, left out when zero as proto3 does.
inline void appendVarintField(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  appendVarint(out, uint64_t{field} << 3);
  appendVarint(out, v);
}

}  // namespace fernwick
