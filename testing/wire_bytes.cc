/*
 * varint() encodes tags, lengths and values alike; a tag is the field number shifted left by three
 * plus the wire type.
 */
#include "testing/wire_bytes.h"

namespace fernwick::test {
namespace wire {

std::string varint(uint64_t value) {
  std::string out;
  // Seven-bit groups go out lowest first: 300 becomes ac 02. The do-while still writes one byte
  // for 0.
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value);
  return out;
}

std::string varintField(int field, uint64_t value) {
  return varint(static_cast<uint64_t>(field) << 3) + varint(value);
}

std::string int32Field(int field, int32_t value) {
  return varintField(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

std::string bytesField(int field, std::string_view bytes) {
  return varint((static_cast<uint64_t>(field) << 3) | 2) + varint(bytes.size()) + std::string(bytes);
}

}  // namespace wire
}  // namespace fernwick::test
