// The proto3 wire format by hand, field by field, so that tests can state the
// exact bytes a reply must have without the protobuf library or the server's
// own encoder. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fernwick::test {

// Tag, then a varint or a length and bytes.
namespace wire {

std::string varint(uint64_t value);
std::string varintField(int field, uint64_t value);
// int32 fields travel sign-extended to 64 bits.
std::string int32Field(int field, int32_t value);
std::string bytesField(int field, std::string_view bytes);

}  // namespace wire
}  // namespace fernwick::test
