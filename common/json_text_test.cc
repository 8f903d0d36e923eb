#include "common/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "testing/bytes.h"

namespace fernwick {
namespace {

std::string json(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// Every byte on its own: the control characters are escaped (JSON allows
// none of them raw), the quote and the backslash too, the rest of ASCII is
// kept, and a byte of 0x80 or more, being no UTF-8 alone, is U+FFFD.
TEST(AppendJsonString, EachByteAlone) {
  for (int b = 0; b < 256; ++b) {
    const std::string text(1, static_cast<char>(b));
    std::string inside;
    if (b == '\n') {
      inside = "\\n";
    } else if (b == '\r') {
      inside = "\\r";
    } else if (b == '\t') {
      inside = "\\t";
    } else if (b < 0x20) {
      static constexpr char kDigits[] = "0123456789abcdef";
      inside = std::string("\\u00") + kDigits[b >> 4] + kDigits[b & 0xF];
    } else if (b == '"') {
      inside = "\\\"";
    } else if (b == '\\') {
      inside = "\\\\";
    } else if (b < 0x80) {
      inside = text;
    } else {
      inside = "\\ufffd";
    }
    EXPECT_EQ(json(text), "\"" + inside + "\"") << b;
  }
}

// Bad bytes are replaced one by one, and the text after them is read afresh:
// a good sequence right behind a bad byte is kept. An overlong "/" or "\"" is
// never taken for the character it spells.
TEST(AppendJsonString, BadSequencesBecomeOneReplacementPerByte) {
  struct Case {
    const char* what;
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"a cut sequence, then a whole one", "\xE2\xF0\x9F\x99\x82", "\"\\ufffd\xF0\x9F\x99\x82\""},
      {"a stray continuation between letters", "a\x80z", "\"a\\ufffdz\""},
      {"an overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"an overlong quote", "\xC0\xA2", "\"\\ufffd\\ufffd\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"a cut sequence at the end", "ok\xF0\x9F\x99", "\"ok\\ufffd\\ufffd\\ufffd\""},
      {"U+2028 and U+2029 are valid JSON", "\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.text), c.json) << c.what << " (" << test::toHex(c.text) << ")";
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "{\"name\":";
  appendJsonString(out, "ann");
  out += ",\"say\":";
  appendJsonString(out, "\"hi\"");
  out += "}";
  EXPECT_EQ(out, "{\"name\":\"ann\",\"say\":\"\\\"hi\\\"\"}");
}

// Whatever bytes come in, what goes out is one JSON string: valid UTF-8, no
// control character raw, and no quote that is not escaped before the last.
TEST(AppendJsonString, AnyBytesMakeOneWellFormedString) {
  std::mt19937 random(18);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> size(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text(size(random), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    const std::string out = json(text);
    ASSERT_GE(out.size(), 2u);
    ASSERT_EQ(out.front(), '"');
    ASSERT_EQ(out.back(), '"');
    ASSERT_TRUE(isValidUtf8(out)) << test::toHex(text);
    for (size_t i = 1; i + 1 < out.size(); ++i) {
      const auto b = static_cast<unsigned char>(out[i]);
      ASSERT_GE(b, 0x20) << test::toHex(text);
      if (out[i] == '\\') {
        ++i;  // the escaped character
        ASSERT_LT(i + 1, out.size()) << "an escape runs into the closing quote: " << test::toHex(text);
        ASSERT_NE(std::string_view("\"\\nrtu").find(out[i]), std::string_view::npos) << test::toHex(text);
      } else {
        ASSERT_NE(out[i], '"') << "a raw quote inside: " << test::toHex(text);
      }
    }
  }
}

// What a strict JSON reader makes of the strings written.
TEST(JsonString, EscapesWhatJsonRequiresAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"alice", "\"alice\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\rret", "\"line\\nbreak\\ttab\\rret\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"Zo\xc3\xab \xf0\x9f\x99\x82", "\"Zo\xc3\xab \xf0\x9f\x99\x82\""},  // kept as UTF-8
      {"</script>", "\"</script>\""},
      // Not UTF-8: each bad byte becomes U+FFFD, so the document stays valid.
      {"bad\xff", "\"bad\\ufffd\""},
      {"cut\xc3", "\"cut\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.json) << test::toHex(c.text);
    nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_string()) << out;
  }
}

}  // namespace
}  // namespace fernwick
