#include "client/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/builders.h"

namespace fernwick::client {
namespace {

using test::build::frame;

// Every way a stream can be cut into reads gives the same frames.
TEST(FrameReader, FramesComeWholeHoweverTheStreamIsCut) {
  const std::vector<std::string> payloads = {"abc", "", std::string(70000, 'x'), std::string("\x00\x01", 2)};
  std::string stream;
  for (const auto& p : payloads) stream += frame(p);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader;
    std::vector<std::string> got;
    std::string payload;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      reader.append(stream.data() + at, std::min(chunk, stream.size() - at));
      for (;;) {
        auto next = reader.next(payload);
        ASSERT_TRUE(next.ok()) << next.message();
        if (!*next) break;
        got.push_back(payload);
      }
    }
    EXPECT_EQ(got, payloads);
    EXPECT_FALSE(reader.midFrame());
  }
}

TEST(FrameReader, KnowsWhenAnEndWouldCutAFrameShort) {
  FrameReader reader;
  std::string payload;
  std::string f = frame("hello");
  reader.append(f.data(), 2);  // two bytes of the length
  EXPECT_TRUE(reader.midFrame());
  reader.append(f.data() + 2, f.size() - 3);  // all but the last payload byte
  EXPECT_FALSE(*reader.next(payload));
  EXPECT_TRUE(reader.midFrame());
  reader.append(f.data() + f.size() - 1, 1);
  EXPECT_TRUE(*reader.next(payload));
  EXPECT_FALSE(reader.midFrame());
}

// A length above the limit fails as soon as the length is in, without
// waiting for (or setting room aside for) the payload; one at the limit is a
// frame like any other.
TEST(FrameReader, LimitIsCheckedOnTheLengthAlone) {
  FrameReader reader(1000);
  std::string payload;
  std::string atLimit = frame(std::string(1000, 'a'));
  reader.append(atLimit.data(), atLimit.size());
  ASSERT_TRUE(*reader.next(payload));
  EXPECT_EQ(payload.size(), 1000u);

  std::string over = test::fromHex("00 00 03 E9");  // 1001
  reader.append(over.data(), over.size());
  auto next = reader.next(payload);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.code(), StatusCode::kTooLarge);
  EXPECT_EQ(next.message(), "the server sent a frame of 1001 bytes, over this client's limit of 1000");

  FrameReader defaults;
  std::string huge = test::fromHex("FF FF FF FF");
  defaults.append(huge.data(), huge.size());
  EXPECT_EQ(defaults.next(payload).code(), StatusCode::kTooLarge);
}

}  // namespace
}  // namespace fernwick::client
