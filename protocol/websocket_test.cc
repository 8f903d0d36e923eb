#include "protocol/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace fernwick {
namespace {

using test::fromHex;
using test::toHex;

TEST(WebSocketFrame, HeaderTakesTheShortestLengthThatHoldsThePayload) {
  struct Case {
    size_t length;
    std::string header;  // hex, as toHex writes it
  };
  const Case cases[] = {
      {0, "82 00"},
      {125, "82 7D"},
      {126, "82 7E 00 7E"},
      {65535, "82 7E FF FF"},
      {65536, "82 7F 00 00 00 00 00 01 00 00"},
      {(size_t{1} << 32) + 5, "82 7F 00 00 00 01 00 00 00 05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string header;
    ws::appendHeader(header, ws::kBinary, c.length);
    EXPECT_EQ(toHex(header), c.header);
  }
}

// A client's frame: the mask bit in every length form, the key after the
// length; a fragment without FIN; the header appended to what is there.
TEST(WebSocketFrame, MaskedAndUnfinishedHeaders) {
  const ws::Mask mask{0x37, 0xFA, 0x21, 0x3D};
  struct Case {
    uint8_t opcode;
    size_t length;
    bool fin;
    std::string header;
  };
  const Case cases[] = {
      {ws::kText, 5, true, "81 85 37 FA 21 3D"},
      {ws::kBinary, 126, true, "82 FE 00 7E 37 FA 21 3D"},
      {ws::kBinary, 65536, true, "82 FF 00 00 00 00 00 01 00 00 37 FA 21 3D"},
      {ws::kBinary, 3, false, "02 83 37 FA 21 3D"},
      {ws::kContinuation, 0, true, "80 80 37 FA 21 3D"},
      {ws::kClose, 2, true, "88 82 37 FA 21 3D"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    ws::appendHeader(out, c.opcode, c.length, &mask, c.fin);
    EXPECT_EQ(toHex(out), "78 " + c.header) << int{c.opcode} << " " << c.length;
  }
  std::string unfinished;
  ws::appendHeader(unfinished, ws::kText, 1, nullptr, false);
  EXPECT_EQ(toHex(unfinished), "01 01");
}

TEST(WebSocketMask, XorsCyclicallyFromTheFirstByteAndUndoesItself) {
  // RFC 6455, section 5.7: "Hello" masked with 37 fa 21 3d.
  const ws::Mask mask{0x37, 0xFA, 0x21, 0x3D};
  std::string text = "Hello";
  ws::applyMask(text.data(), text.size(), mask);
  EXPECT_EQ(toHex(text), "7F 9F 4D 51 58");
  ws::applyMask(text.data(), text.size(), mask);
  EXPECT_EQ(text, "Hello");

  // Every length around a multiple of the key's, each byte with its own
  // key byte: nothing before or after the n bytes is touched.
  for (size_t n = 0; n <= 9; ++n) {
    std::string buffer = "[" + std::string(n, '\0') + "]";
    ws::applyMask(buffer.data() + 1, n, mask);
    ASSERT_EQ(buffer.front(), '[');
    ASSERT_EQ(buffer.back(), ']');
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(static_cast<uint8_t>(buffer[1 + i]), mask[i % 4]) << n << " " << i;
  }
}

TEST(WebSocketHandshake, HeaderListHasTheTokenWhateverItsCaseAndSpacing) {
  struct Case {
    std::string value;
    bool has;
  };
  const std::vector<Case> cases = {
      {"Upgrade", true},
      {"upgrade", true},
      {"UPGRADE", true},
      {"keep-alive, Upgrade", true},
      {"keep-alive,upgrade", true},
      {"Upgrade, keep-alive", true},
      {" \tUpgrade\t ", true},
      {", , upgrade,", true},
      {"", false},
      {"keep-alive", false},
      {"upgraded", false},
      {"up grade", false},
      {"Upgrade-Insecure", false},
      {"keep-alive;upgrade", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ws::headerListHas(c.value, "upgrade"), c.has) << "'" << c.value << "'";
}

TEST(WebSocketHandshake, AKeyIsTheBase64OfSixteenBytes) {
  struct Case {
    std::string key;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"  dGhlIHNhbXBsZSBub25jZQ==\t", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"+/+/+/+/+/+/+/+/+/+/+w==", true},
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ=", false},
      {"dGhlIHNhbXBsZSBub25jZQ===", false},
      {"dGhlIHNhbXBsZSBub25jZQAA", false},
      {"dGhlIHNhbXBsZSBub25j=Q==", false},
      {"dGhlIHNhbXBsZSBub25jZ-==", false},  // base64url's digits are not base64's
      {"dGhlIHNhbXBsZSBub25jZ_==", false},
      {"dGhlIHNhbXBsZSBub25jZR==", false},  // the last digit carries bits beyond the 16 bytes
      {"dGhlIHNhbXBsZSBub25jZQ==dGhl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::isValidKey(c.key), c.valid) << "'" << c.key << "'";
}

TEST(WebSocketHandshake, AcceptValueIsTheRfcsWorkedExample) {
  // RFC 6455, section 1.3.
  EXPECT_EQ(ws::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key as a header carries it, with the blanks around it.
  EXPECT_EQ(ws::acceptValue(" dGhlIHNhbXBsZSBub25jZQ==\t"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_NE(ws::acceptValue("AAAAAAAAAAAAAAAAAAAAAA=="), ws::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="));
}

}  // namespace
}  // namespace fernwick
