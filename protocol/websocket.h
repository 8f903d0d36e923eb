// The WebSocket wire form (RFC 6455) as the game speaks it on /play, shared by
// the server, the load tool and the tests' client: frame headers, masking and
// the opening handshake's values. Pure functions on bytes, safe from any
// thread.
//
//   byte 0     FIN (0x80), three reserved bits (0: no extension is offered),
//              opcode (low 4 bits)
//   byte 1     MASK (0x80: set on every client frame, never on the server's),
//              payload length L: 0-125, or 126 (a 16-bit length follows) or
//              127 (a 64-bit length follows), big-endian
//   then       the 4-byte masking key on client frames
//   then       L payload bytes (a client's XORed with the key, cyclically)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fernwick::ws {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

using Mask = std::array<uint8_t, 4>;

// Appends a frame's header for n payload bytes: FIN unless fin is false, the
// opcode, the length in its shortest form, and, given a mask, the mask bit and
// the key (a client's frame).
void appendHeader(std::string& out, uint8_t opcode, size_t n, const Mask* mask = nullptr, bool fin = true);
// XORs n bytes with the key, cyclically; at is the key's byte for data[0]
// (a payload unmasked in pieces carries on where the last piece stopped).
void applyMask(char* data, size_t n, const Mask& mask, size_t at = 0);

// True when a comma-separated header value (Connection, Upgrade) lists
// token, compared without regard to case.
bool headerListHas(std::string_view value, std::string_view token);
// True for a Sec-WebSocket-Key that is the base64 of 16 bytes.
bool isValidKey(std::string_view key);
// Sec-WebSocket-Accept for key: base64 of the SHA-1 of the key and the
// protocol's GUID; empty if the digest cannot be made.
std::string acceptValue(std::string_view key);

}  // namespace fernwick::ws
