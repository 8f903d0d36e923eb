// The server's WebSocket control frames (the headers of every size of
// payload are the protocol's: protocol/websocket_test.cc).
#include "server/wire/websocket.h"

#include <gtest/gtest.h>

#include "testing/bytes.h"

namespace fernwick {
namespace {

TEST(WebSocketFrame, ControlFramesCarryTheirCodeOrPayloadUnmasked) {
  EXPECT_EQ(test::toHex(ws::closeFrame(ws::kGoingAway)), "88 02 03 E9");
  EXPECT_EQ(test::toHex(ws::controlFrame(ws::kPong, "hi")), "8A 02 68 69");
}

}  // namespace
}  // namespace fernwick
