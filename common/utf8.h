// UTF-8 as the wire, the store and the log agree on it: no overlong forms,
// no surrogates, nothing past U+10FFFF. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace fernwick {

// The length of the well-formed UTF-8 sequence at the start of text (which
// must not be empty), with its code point; 0 when there is none (a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate,
// beyond U+10FFFF).
size_t decodeUtf8(std::string_view text, char32_t& codePoint);

bool isValidUtf8(std::string_view text);

}  // namespace fernwick
