/*
 * Strict UTF-8 decoding and checking: isValidUtf8 steps over ASCII itself and hands the rest to
 * decodeUtf8, whose returned length moves it on to the next sequence.
 */
#include "common/utf8.h"

namespace fernwick {

size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t length;
  char32_t least;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, codePoint = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, codePoint = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, codePoint = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (b & 0x3f);
  }
  // least is the smallest code point that needs this many bytes: C0 80 decodes to 0, below 0x80,
  // so it is refused as overlong.
  if (codePoint < least || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
  return length;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // the common case, without a call
      ++i;
      continue;
    }
    char32_t codePoint;
    // i < text.size() here, so the view is never empty, as decodeUtf8 requires.
    size_t length = decodeUtf8(text.substr(i), codePoint);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace fernwick
