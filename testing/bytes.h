// Bytes as tests write and show them: hex texts and a pattern that shows any
// shift, loss or reordering. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick::test {

// "08 07 12" -> the bytes 0x08 0x07 0x12. Spaces are ignored; a bad digit
// fails the current test.
std::string fromHex(std::string_view hex);
// The bytes as upper-case hex pairs separated by spaces ("08 07 12").
std::string toHex(std::string_view bytes);

// n bytes of a pattern that shows any shift, loss or reordering.
std::string patternBytes(size_t n, unsigned seed = 0);

}  // namespace fernwick::test
