// Length-prefixed frames as the game protocol puts them on the wire: four
// bytes of big-endian payload length, then one encoded message.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <string>

namespace fernwick::bench {

inline void putLength(char* out, uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

// Appends `message` as one frame to `out`.
inline void appendFrame(std::string& out, const google::protobuf::MessageLite& message) {
  size_t size = message.ByteSizeLong();
  size_t at = out.size();
  out.resize(at + 4 + size);
  putLength(out.data() + at, static_cast<uint32_t>(size));
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at + 4));
}

}  // namespace fernwick::bench
