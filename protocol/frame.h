// Frames on a connection, both ways: a four-byte unsigned big-endian length,
// then that many bytes of one encoded message, back to back.
//
//   offset 0  size 4       length N (network byte order)
//   offset 4  size N       payload: an ActionBatch from a client,
//                          a ServerMessage from the server
//
// Pure functions on bytes; safe from any thread.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fernwick {

inline constexpr size_t kFrameHeaderSize = 4;

// Writes the four length bytes of an n-byte payload to out[0, 4).
inline void putFrameLength(char* out, uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

// Appends the four length bytes of an n-byte payload.
inline void appendFrameLength(std::string& out, size_t n) {
  char prefix[kFrameHeaderSize];
  putFrameLength(prefix, static_cast<uint32_t>(n));
  out.append(prefix, sizeof prefix);
}

// The payload length announced by in[0, 4).
inline uint32_t readFrameLength(const unsigned char* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

// Appends message as one frame, encoded as the library encodes it (no UTF-8
// check: for callers whose strings are known to be valid).
inline void appendFrame(std::string& out, const google::protobuf::MessageLite& message) {
  size_t size = message.ByteSizeLong();
  size_t at = out.size();
  out.resize(at + kFrameHeaderSize + size);
  putFrameLength(out.data() + at, static_cast<uint32_t>(size));
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at + kFrameHeaderSize));
}

}  // namespace fernwick
