/*
 * Converts between raw bytes and hex text and generates patterned data; fromHex() reads back what
 * toHex() writes.
 */
#include "testing/bytes.h"

#include <gtest/gtest.h>

namespace fernwick::test {

std::string fromHex(std::string_view hex) {
  std::string out;
  // The first digit of an unfinished pair, or -1 between pairs.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) {
      ADD_FAILURE() << "bad hex digit in " << hex;
      return out;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise give a negative index into
    // kDigits.
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string patternBytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Without i >> 8 the pattern would repeat every 256 bytes; with seed 0, byte 0 is 0 but byte
    // 256 is 1.
    out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  }
  return out;
}

}  // namespace fernwick::test
