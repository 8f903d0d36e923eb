#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/bytes.h"

namespace fernwick {
namespace {

// The UTF-8 encoding of a code point in `length` bytes: the shortest form,
// or a longer (overlong) one when asked.
std::string encode(char32_t cp, size_t length) {
  static constexpr unsigned char kLead[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  std::string out(length, '\0');
  for (size_t k = length - 1; k > 0; --k, cp >>= 6) out[k] = static_cast<char>(0x80 | (cp & 0x3F));
  out[0] = static_cast<char>(kLead[length] | cp);
  return out;
}

size_t shortestLength(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

TEST(IsValidUtf8, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"nul_byte", std::string("a\0b", 3), true},
      {"two_byte_min_U+0080", "\xC2\x80", true},
      {"two_byte_e_acute", "\xC3\xA9", true},
      {"two_byte_max_U+07FF", "\xDF\xBF", true},
      {"three_byte_min_U+0800", "\xE0\xA0\x80", true},
      {"three_byte_euro", "\xE2\x82\xAC", true},
      {"last_before_surrogates_U+D7FF", "\xED\x9F\xBF", true},
      {"first_after_surrogates_U+E000", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"four_byte_min_U+10000", "\xF0\x90\x80\x80", true},
      {"emoji", "\xF0\x9F\x98\x80", true},
      {"max_U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", true},
      // Overlong forms.
      {"overlong_nul_C0_80", "\xC0\x80", false},
      {"overlong_C1_BF", "\xC1\xBF", false},
      {"overlong_three_byte_E0_80_80", "\xE0\x80\x80", false},
      {"overlong_three_byte_U+07FF", "\xE0\x9F\xBF", false},
      {"overlong_four_byte_F0_80_80_80", "\xF0\x80\x80\x80", false},
      {"overlong_four_byte_U+FFFF", "\xF0\x8F\xBF\xBF", false},
      // Surrogates.
      {"surrogate_U+D800", "\xED\xA0\x80", false},
      {"surrogate_U+DBFF", "\xED\xAF\xBF", false},
      {"surrogate_U+DC00", "\xED\xB0\x80", false},
      {"surrogate_U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate_pair_cesu", "\xED\xA0\xBD\xED\xB8\x80", false},
      // Past U+10FFFF.
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"F5_lead", "\xF5\x80\x80\x80", false},
      {"F7_BF_BF_BF", "\xF7\xBF\xBF\xBF", false},
      {"five_byte_lead_F8", "\xF8\x88\x80\x80\x80", false},
      {"six_byte_lead_FC", "\xFC\x84\x80\x80\x80\x80", false},
      {"FE", "\xFE", false},
      {"FF", "\xFF", false},
      // Truncated sequences.
      {"truncated_two_byte", "\xC3", false},
      {"truncated_three_byte_1", "\xE2", false},
      {"truncated_three_byte_2", "\xE2\x82", false},
      {"truncated_four_byte_3", "\xF0\x9F\x98", false},
      {"truncated_at_end_after_text", "ok\xF0\x9F", false},
      {"truncated_then_ascii", "\xE2\x82z", false},
      // Stray or missing continuation bytes.
      {"lone_continuation", "\x80", false},
      {"continuation_after_ascii", "a\xBF", false},
      {"extra_continuation", "\xC3\xA9\xA9", false},
      {"bad_continuation_two_byte", "\xC3\x28", false},
      {"bad_continuation_three_byte", "\xE2\x28\xA1", false},
      {"bad_continuation_four_byte", "\xF0\x9F\x28\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name << " (" << test::toHex(c.bytes) << ")";
  }
}

// A sequence cut off by the end of the view is invalid even when the bytes
// after the view would complete it: nothing past the end is read.
TEST(IsValidUtf8, EndsAtTheEndOfTheViewNotAtATerminator) {
  const std::vector<std::string> whole = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                          "ab\xF4\x8F\xBF\xBF"};
  for (const auto& text : whole) {
    ASSERT_TRUE(isValidUtf8(text)) << test::toHex(text);
    for (size_t cut = 1; cut < text.size(); ++cut) {
      std::string_view view(text.data(), text.size() - cut);
      bool onlyAscii = text.size() == 6 && view.size() <= 2;  // "ab" or "a"
      EXPECT_EQ(isValidUtf8(view), onlyAscii) << test::toHex(view);
    }
  }
}

// Every code point there is, in its shortest form, decodes to itself with its
// length, and every longer form of it is refused; surrogates in any form are.
TEST(DecodeUtf8, EveryCodePointRoundTripsAndNoOverlongFormDecodes) {
  size_t failures = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && failures < 10; ++cp) {
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    for (size_t length = shortestLength(cp); length <= 4; ++length) {
      const std::string bytes = encode(cp, length);
      char32_t got = 0xFFFFFFFF;
      const size_t expected = surrogate || length != shortestLength(cp) ? 0 : length;
      const size_t n = decodeUtf8(bytes, got);
      const bool valid = isValidUtf8(bytes);
      if (n != expected || (n != 0 && got != cp) || valid != (expected != 0)) {
        ++failures;
        ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << " in " << std::dec << length
                      << " bytes (" << test::toHex(bytes) << "): length " << n << ", valid " << valid;
      }
    }
  }
}

// Only the first sequence is taken, whatever follows it; a sequence cut short
// by the end of the text is none.
TEST(DecodeUtf8, TakesTheFirstSequenceOnly) {
  struct Case {
    std::string bytes;
    size_t length;
    char32_t codePoint;  // when length > 0
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9", 1, U'a'},
      {std::string("\0x", 2), 1, 0},
      {"\x7F\x80", 1, 0x7F},
      {"\xC3\xA9\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC\x80", 3, 0x20AC},
      {"\xF0\x9F\x98\x80\xF0", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBFz", 4, 0x10FFFF},
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3z", 0, 0},
      {"\xBF\xC3\xA9", 0, 0},
      {"\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t codePoint = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, codePoint), c.length) << test::toHex(c.bytes);
    if (c.length > 0) {
      EXPECT_EQ(codePoint, c.codePoint) << test::toHex(c.bytes);
    }
  }
}

// Each byte alone: ASCII is valid, every other byte begins a sequence it
// cannot finish or is no lead byte at all.
TEST(IsValidUtf8, ALoneByteIsValidOnlyWhenItIsAscii) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(isValidUtf8(one), b < 0x80) << b;
    EXPECT_EQ(isValidUtf8("ok" + one + "ok"), b < 0x80) << b;
  }
}

}  // namespace
}  // namespace fernwick
