// A close racing a reader blocked inside a frame. CI runs these under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/net/connection.h"
#include "server/wire/framing.h"
#include "testing/builders.h"
#include "testing/sockets.h"

namespace fernwick {
namespace {

using test::SocketKind;

// ---------------------------------------------------------------------------
// close() while another thread is blocked in a read.

class CloseWhileReadingTest : public ::testing::TestWithParam<SocketKind> {
 protected:
  // Returns void because the ASSERT macros need it. A fatal failure leaves only this helper, so
  // the caller's loop still runs its other case.
  void testBlockedReadOfTheLength(bool underDeadline);
};

INSTANTIATE_TEST_SUITE_P(Sockets, CloseWhileReadingTest,
                         ::testing::Values(SocketKind::kUnix, SocketKind::kTcp), test::socketParamName);

TEST_P(CloseWhileReadingTest, BlockedReadOfTheLengthFailsAsClosedNotEof) {
  for (bool underDeadline : {false, true}) {
    SCOPED_TRACE(underDeadline ? "waiting under a read deadline" : "no deadline");
    testBlockedReadOfTheLength(underDeadline);
  }
}

void CloseWhileReadingTest::testBlockedReadOfTheLength(bool underDeadline) {
  auto pair = test::socketPair(GetParam());
  ASSERT_TRUE(pair.conn);
  if (underDeadline) {
    // Far beyond the 100 ms and 5 s waits below, so the deadline cannot be what ends the read;
    // only close() can.
    pair.conn->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  BufferedReader reader(*pair.conn);
  // Declared after pair and reader, so it is destroyed first: the future's destructor waits for
  // the task, which uses both by reference.
  auto result = std::async(std::launch::async, [&] { return readLength(reader); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the read did not block";
  pair.conn->close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "close did not wake the reader";
  auto failure = result.get();
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.code(), StatusCode::kClosed);
  // Spelled out here, while the tests below compare with kClosedConnection, so a change to the
  // wording shows.
  EXPECT_EQ(failure.message(), "use of closed network connection");
  // The peer never closed its end (so no EOF was there to read); close()
  // shut the socket down, which the peer now sees as the end of the stream.
  EXPECT_EQ(test::readToEnd(pair.peer.get()), "");
}

TEST_P(CloseWhileReadingTest, BlockedReadInsideThePayloadFailsAsClosed) {
  auto pair = test::socketPair(GetParam());
  ASSERT_TRUE(pair.conn);
  BufferedReader reader(*pair.conn);
  // The length announces 0x10 = 16 bytes and only the 4 of "part" follow, so readPayload must wait
  // for the other 12.
  ASSERT_TRUE(test::writeAll(pair.peer.get(), test::fromHex("00 00 00 10") + "part"));
  auto length = readLength(reader);
  ASSERT_TRUE(length.ok()) << length.message();
  ASSERT_EQ(*length, 16u);
  auto result = std::async(std::launch::async, [&] { return readPayload(reader, *length); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pair.conn->close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto failure = result.get();
  ASSERT_FALSE(failure.ok());
  // Some payload bytes had come, so a stream that merely ended would give kUnexpectedEnd; a local
  // close must stay distinct from that.
  EXPECT_EQ(failure.code(), StatusCode::kClosed);
  EXPECT_EQ(failure.message(), kClosedConnection);
}

TEST_P(CloseWhileReadingTest, CloseFromManyThreadsAtOnceIsSafe) {
  auto pair = test::socketPair(GetParam());
  ASSERT_TRUE(pair.conn);
  BufferedReader reader(*pair.conn);
  // Nothing is sent and nothing waits for the read to block, so the closes may come before it or
  // during it. Both must end in the same failure.
  auto result = std::async(std::launch::async, [&] { return readMessage(reader); });
  // The count must equal the number of closers: each waits until all 8 have arrived, which makes
  // their close() calls overlap. With fewer threads they would wait forever.
  std::latch start(8);
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&] {
      start.arrive_and_wait();
      pair.conn->close();
      // Holds for every closer once its own call returns, whichever thread's close came first.
      EXPECT_TRUE(pair.conn->isClosed());
    });
  }
  for (auto& t : closers) t.join();
  auto failure = result.get();
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.message(), kClosedConnection);
}

}  // namespace
}  // namespace fernwick
