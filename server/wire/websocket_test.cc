// The server's WebSocket frames: the header for every size of payload.
#include "server/wire/websocket.h"

#include <gtest/gtest.h>

#include "testing/builders.h"

namespace fernwick {
namespace {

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
    EXPECT_EQ(test::toHex(header), c.header);
  }
  EXPECT_EQ(test::toHex(ws::closeFrame(ws::kGoingAway)), "88 02 03 E9");
  EXPECT_EQ(test::toHex(ws::controlFrame(ws::kPong, "hi")), "8A 02 68 69");
}

}  // namespace
}  // namespace fernwick
