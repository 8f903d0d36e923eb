// The frame's length prefix.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/bytes.h"

namespace fernwick {
namespace {

using test::fromHex;

// Starting from "x" shows that the prefix is appended, not written over what is there; the last
// case sets the top bit, where a signed shift could go wrong.
TEST(AppendFrameLength, BigEndian) {
  std::string out = "x";
  appendFrameLength(out, 0x01020304);
  EXPECT_EQ(out, "x" + fromHex("01 02 03 04"));
  out.clear();
  appendFrameLength(out, 0);
  EXPECT_EQ(out, fromHex("00 00 00 00"));
  out.clear();
  appendFrameLength(out, 0x80000000u);
  EXPECT_EQ(out, fromHex("80 00 00 00"));
}

}  // namespace
}  // namespace fernwick
