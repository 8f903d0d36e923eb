#include "server/wire/framing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"
#include "server/net/flusher.h"
#include "server/wire/codec.h"
#include "testing/builders.h"
#include "testing/sockets.h"
#include "testing/waiting.h"

namespace fernwick {
namespace {

using actions::ActionBatch;
using actions::ServerMessage;
using test::fromHex;
namespace build = test::build;
using test::patternBytes;
using test::SocketKind;

// The two steps of reading a frame.
enum class Step { kLength, kPayload };

// Every test runs over a Unix socket pair and over loopback TCP.
class FramingTest : public ::testing::TestWithParam<SocketKind> {
 protected:
  void SetUp() override {
    installProtobufLogHandler();
    pair_ = test::socketPair(GetParam());
    ASSERT_TRUE(pair_.conn);
    reader_ = std::make_unique<BufferedReader>(*pair_.conn);
  }

  Connection& conn() { return *pair_.conn; }
  int peer() { return pair_.peer.get(); }
  void closePeer() { pair_.peer.reset(); }
  void send(std::string_view bytes) { ASSERT_TRUE(test::writeAll(peer(), bytes)); }

  // Reads one frame that must succeed.
  std::string readOk() {
    auto payload = readMessage(*reader_);
    EXPECT_TRUE(payload.ok()) << payload.message();
    return payload.ok() ? *payload : "garbage";
  }

  // Reads one frame that must fail, step by step as a session reads it.
  struct Failure {
    Step step;
    Status status;
  };
  std::optional<Failure> readFails(uint32_t maxLength = kMaxClientFrame) {
    auto length = readLength(*reader_, maxLength);
    if (!length.ok()) return Failure{Step::kLength, length.status()};
    auto payload = readPayload(*reader_, *length);
    if (!payload.ok()) return Failure{Step::kPayload, payload.status()};
    ADD_FAILURE() << "read succeeded with " << payload->size() << " bytes";
    return std::nullopt;
  }

  test::SocketPair pair_;
  std::unique_ptr<BufferedReader> reader_;
  Flusher flusher_;
};

INSTANTIATE_TEST_SUITE_P(Sockets, FramingTest, ::testing::Values(SocketKind::kUnix, SocketKind::kTcp),
                         test::socketParamName);

// ---------------------------------------------------------------------------
// Reading.

TEST_P(FramingTest, WorkedExampleIsReadAndDecoded) {
  send(fromHex("00 00 00 0A 08 07 12 04 10 03 18 04 20 01"));
  std::string payload = readOk();
  EXPECT_EQ(payload, fromHex("08 07 12 04 10 03 18 04 20 01"));
  ActionBatch b;
  ASSERT_TRUE(decodeActionBatch(payload, b).ok());
  EXPECT_EQ(b.player_id(), 7);
}

TEST_P(FramingTest, FrameSentOneByteAtATimeIsReadWhole) {
  const std::string payload = patternBytes(40, 3);
  const std::string frame = build::frame(payload);
  std::thread writer([&] {
    for (char c : frame) {
      if (!test::writeAll(peer(), std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string got = readOk();
  conn().close();  // a writer left blocked by a failed read gives up
  writer.join();
  EXPECT_EQ(got, payload);
}

TEST_P(FramingTest, TwoFramesInOneWriteAreReadAsTwo) {
  send(build::frame("first") + build::frame("second frame"));
  EXPECT_EQ(readOk(), "first");
  EXPECT_EQ(readOk(), "second frame");
  // Nothing more: the stream then ends cleanly.
  closePeer();
  auto failure = readFails();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kLength);
  EXPECT_EQ(failure->status.code(), StatusCode::kEndOfStream);
}

// Frames of many sizes back to back in one write, some smaller and some
// larger than the reader's buffer, with boundaries anywhere in it.
TEST_P(FramingTest, ManyFramesOfMixedSizesInOneStream) {
  const std::vector<size_t> sizes = {0,    1, 7, 4091, 4092, 4093, 4095, 4096,
                                     4097, 0, 3, 8191, 8192, 9000, 1,    20000};
  std::string stream;
  for (size_t i = 0; i < sizes.size(); ++i) {
    stream += build::frame(patternBytes(sizes[i], static_cast<unsigned>(i)));
  }
  std::thread writer([&] { test::writeAll(peer(), stream); });
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
    EXPECT_EQ(readOk(), patternBytes(sizes[i], static_cast<unsigned>(i)));
  }
  conn().close();
  writer.join();
}

TEST_P(FramingTest, LengthZeroFrameGivesAnEmptyPayload) {
  send(fromHex("00 00 00 00") + build::frame("next"));
  std::string payload = readOk();
  EXPECT_EQ(payload, "");
  ActionBatch b = ActionBatch();
  b.set_player_id(4);
  ASSERT_TRUE(decodeActionBatch(payload, b).ok());
  EXPECT_EQ(b.player_id(), 0);
  EXPECT_EQ(b.actions_size(), 0);
  EXPECT_EQ(readOk(), "next");
}

TEST_P(FramingTest, FrameLargerThanTheReaderBufferArrivesIntact) {
  const std::string payload = patternBytes(kReaderBufferSize * 5 + 123, 9);
  std::thread writer([&] { test::writeAll(peer(), build::frame(payload) + build::frame("tail")); });
  EXPECT_EQ(readOk(), payload);
  EXPECT_EQ(readOk(), "tail");
  conn().close();
  writer.join();
}

// How the stream ends decides which step fails and with which text: the clean
// end of a connection is "EOF" before any byte of a length (kEndOfStream at
// the length step), anything cut short is "unexpected EOF", and a payload
// with none of its bytes is "EOF".
TEST_P(FramingTest, EndOfStreamTellsTheStepAndTheCause) {
  struct Case {
    const char* what;
    std::string sent;  // before the peer closes
    int whole;         // complete frames read first
    Step step;
    StatusCode code;
    const char* text;
  };
  constexpr StatusCode kEnd = StatusCode::kEndOfStream;
  constexpr StatusCode kCut = StatusCode::kUnexpectedEnd;
  const Case cases[] = {
      {"nothing sent", "", 0, Step::kLength, kEnd, "EOF"},
      {"right after a complete frame", build::frame("bye"), 1, Step::kLength, kEnd, "EOF"},
      {"after 1 length byte", std::string(1, '\0'), 0, Step::kLength, kCut, "unexpected EOF"},
      {"after 2 length bytes", std::string(2, '\0'), 0, Step::kLength, kCut, "unexpected EOF"},
      {"after 3 length bytes", std::string(3, '\0'), 0, Step::kLength, kCut, "unexpected EOF"},
      {"a length, no payload byte", fromHex("00 00 00 05"), 0, Step::kPayload, kEnd, "EOF"},
      {"inside the payload", fromHex("00 00 00 05") + "abc", 0, Step::kPayload, kCut, "unexpected EOF"},
      {"inside the payload, where its buffer is to grow",
       fromHex("00 00 27 10") + patternBytes(kPayloadFirstStep), 0, Step::kPayload, kCut, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh pair for each case
    send(c.sent);
    closePeer();
    for (int i = 0; i < c.whole; ++i) EXPECT_EQ(readOk(), "bye");
    auto failure = readFails();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->status.code(), c.code);
    EXPECT_EQ(failure->status.message(), c.text);
  }
}

TEST_P(FramingTest, CloseInsideALargePayloadIsUnexpectedEof) {
  // Larger than the reader's buffer, so the direct-read path sees the end.
  const std::string frame = build::frame(patternBytes(3 * kReaderBufferSize));
  std::thread writer([&] {
    test::writeAll(peer(), std::string_view(frame).substr(0, frame.size() - 10));
    closePeer();
  });
  auto failure = readFails();
  writer.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kPayload);
  EXPECT_EQ(failure->status, Status::error(StatusCode::kUnexpectedEnd, "unexpected EOF"));
}

// A length costs four bytes; what the reader sets aside must follow the
// bytes that actually came, not the length announced.
TEST_P(FramingTest, APayloadsBufferGrowsWithTheBytesThatArrive) {
  const std::string payload = patternBytes(kMaxClientFrame, 4);
  auto read = std::async(std::launch::async, [&] { return readMessage(*reader_); });
  size_t sent = 0;
  for (size_t upTo : {size_t{1}, size_t{5000}, size_t{100000}, size_t{700000}}) {
    SCOPED_TRACE(std::to_string(upTo) + " payload bytes sent");
    send(sent == 0 ? fromHex("00 10 00 00") + payload.substr(0, upTo) : payload.substr(sent, upTo - sent));
    sent = upTo;
    // The reader comes to wait with a buffer larger than what was sent, and
    // never more than one step larger.
    ASSERT_TRUE(test::eventually([&] { return arrivingPayloads().bytes > sent; }));
    ArrivingPayloads arriving = arrivingPayloads();
    EXPECT_EQ(arriving.frames, 1u);
    EXPECT_LE(arriving.bytes, 2 * sent + kPayloadFirstStep);
  }
  send(payload.substr(sent));
  auto got = read.get();
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(*got == payload);
  EXPECT_EQ(arrivingPayloads().frames, 0u);
  EXPECT_EQ(arrivingPayloads().bytes, 0u);
}

// A deadline bounds all the reads of a frame together: bytes that keep
// trickling in do not extend it. Once cleared, reads wait as long as it takes.
TEST_P(FramingTest, AReadDeadlineBoundsTheWholeFrameUntilCleared) {
  const auto deadline = std::chrono::milliseconds(300);
  const std::string frame = build::frame(patternBytes(20));
  for (bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "cleared" : "kept");
    SetUp();
    const auto start = std::chrono::steady_clock::now();
    conn().setReadDeadline(start + deadline);
    if (cleared) conn().clearReadDeadline();
    // One byte every 30 ms: the frame takes twice the deadline.
    std::thread writer([&] {
      for (char c : frame) {
        if (!test::writeAll(peer(), std::string_view(&c, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    if (cleared) {
      EXPECT_EQ(readOk(), patternBytes(20));
    } else {
      auto failure = readFails();
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->step, Step::kPayload);
      EXPECT_EQ(failure->status, Status::error(StatusCode::kTimedOut, "read: i/o timeout"));
      EXPECT_GE(std::chrono::steady_clock::now() - start, deadline);
      conn().close();
    }
    writer.join();
  }
}

TEST_P(FramingTest, LengthWithHighBitIsLargeNotNegativeAndOverTheLimit) {
  send(fromHex("80 00 00 00"));
  auto failure = readFails();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kLength);
  EXPECT_EQ(failure->status.code(), StatusCode::kTooLarge);
  EXPECT_EQ(failure->status.message(), "frame length 2147483648 exceeds the limit of 1048576 bytes");
}

TEST_P(FramingTest, LargestLengthIsOverTheLimit) {
  send(fromHex("FF FF FF FF"));
  auto failure = readFails();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kLength);
  EXPECT_EQ(failure->status.message(), "frame length 4294967295 exceeds the limit of 1048576 bytes");
}

TEST_P(FramingTest, OneMebibytePlusOneIsOverTheLimit) {
  static_assert(kMaxClientFrame == 1048576);
  send(fromHex("00 10 00 01"));
  auto failure = readFails();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kLength);
  EXPECT_EQ(failure->status.code(), StatusCode::kTooLarge);
  EXPECT_EQ(failure->status.message(), "frame length 1048577 exceeds the limit of 1048576 bytes");
}

TEST_P(FramingTest, ExactlyOneMebibyteIsAccepted) {
  const std::string payload = patternBytes(kMaxClientFrame, 5);
  std::thread writer([&] { test::writeAll(peer(), build::frame(payload)); });
  std::string got = readOk();
  conn().close();
  writer.join();
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
}

TEST_P(FramingTest, ACallerCanSetASmallerLimit) {
  send(build::frame("0123456789") + build::frame("01234567890"));
  auto first = readMessage(*reader_, 10);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, "0123456789");
  auto failure = readFails(10);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kLength);
  EXPECT_EQ(failure->status.message(), "frame length 11 exceeds the limit of 10 bytes");
}

TEST_P(FramingTest, ReadAfterCloseOfTheConnectionFailsAsClosed) {
  send(build::frame("unread"));
  conn().close();
  auto failure = readFails();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kLength);
  EXPECT_EQ(failure->status.code(), StatusCode::kClosed);
  EXPECT_EQ(failure->status.message(), kClosedConnection);
}

// ---------------------------------------------------------------------------
// Writing.

ServerMessage messageWithText(size_t n) {
  ServerMessage m;
  m.set_error_message(std::string(n, 'e'));
  return m;
}

TEST_P(FramingTest, WriteMessageWritesALengthThatEqualsThePayloadSize) {
  const std::vector<size_t> sizes = {0, 1, 200, 300, 4096, 70000, 300000};
  for (size_t n : sizes) {
    SCOPED_TRACE(std::to_string(n) + " characters");
    ServerMessage m = n == 0 ? ServerMessage() : messageWithText(n);
    auto encoded = encodeMessage(m);
    ASSERT_TRUE(encoded.ok());
    // Large frames need the peer reading while they are written.
    auto received = std::async(std::launch::async, [&] {
      std::string prefix = test::readExactly(peer(), 4);
      if (prefix.size() != 4) return std::pair<std::string, std::string>{prefix, ""};
      auto b = [&](int i) { return uint32_t{static_cast<unsigned char>(prefix[static_cast<size_t>(i)])}; };
      uint32_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
      return std::pair<std::string, std::string>{prefix, test::readExactly(peer(), len)};
    });
    Status st = writeMessage(conn(), m, flusher_);
    ASSERT_TRUE(st.ok()) << st.message();
    auto [prefix, payload] = received.get();
    std::string expectedPrefix;
    appendFrameLength(expectedPrefix, encoded.value().size());
    EXPECT_EQ(test::toHex(prefix), test::toHex(expectedPrefix));
    EXPECT_EQ(payload.size(), encoded.value().size());
    EXPECT_TRUE(payload == encoded.value());
  }
  // Nothing beyond the frames.
  EXPECT_EQ(test::readAvailable(peer()), "");
}

TEST_P(FramingTest, WriteMessageOfTheWelcomeGivesTheExactBytes) {
  ASSERT_TRUE(writeMessage(conn(), test::exampleWelcome(), flusher_).ok());
  EXPECT_EQ(test::toHex(test::readExactly(peer(), 23)),
            "00 00 00 13 08 07 12 0B 08 07 10 03 18 04 22 03 61 6E 6E 28 01 38 01");
}

TEST_P(FramingTest, WriteMessageWritesNothingOnInvalidUtf8) {
  ServerMessage bad;
  bad.set_player_id(7);
  bad.add_players()->set_username("\xFF");
  Status st = writeMessage(conn(), bad, flusher_);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("UTF-8"), std::string::npos) << st.message();
  EXPECT_EQ(test::readAvailable(peer(), 100), "");

  // The connection is untouched: the next frame is the first thing the peer sees.
  ServerMessage good;
  good.set_current_tick(5);
  ASSERT_TRUE(writeMessage(conn(), good, flusher_).ok());
  EXPECT_EQ(test::toHex(test::readAvailable(peer(), 1000)), "00 00 00 02 18 05");
}

// Keeps writing until a write fails (the first write after a TCP close may
// still be accepted locally); gives the failure.
Status writeUntilFailure(Connection& conn, Flusher& flusher) {
  ServerMessage m = messageWithText(100);
  for (int i = 0; i < 200; ++i) {
    Status st = writeMessage(conn, m, flusher);
    if (!st.ok()) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

TEST_P(FramingTest, WriteToAPeerThatClosedFailsWithoutSigpipe) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL) << "SIGPIPE must keep its default action (kill) here";

  closePeer();
  Status st = writeUntilFailure(conn(), flusher_);
  ASSERT_FALSE(st.ok()) << "every write to a closed peer succeeded";
  EXPECT_EQ(st.message().rfind("write: ", 0), 0u) << st.message();
  // The stream is now unusable: later writes fail with the same error.
  Status again = writeMessage(conn(), messageWithText(1), flusher_);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message(), st.message());
}

TEST_P(FramingTest, WriteToAPeerThatResetFailsWithoutSigpipe) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  // Unread data at close makes the kernel reset the connection; so does a
  // zero linger time on TCP.
  ASSERT_TRUE(writeMessage(conn(), messageWithText(10), flusher_).ok());
  linger lg{1, 0};
  ::setsockopt(peer(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  closePeer();
  Status st = writeUntilFailure(conn(), flusher_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("write: ", 0), 0u) << st.message();
}

TEST_P(FramingTest, WriteAfterCloseFailsAsClosed) {
  conn().close();
  Status st = writeMessage(conn(), messageWithText(3), flusher_);
  EXPECT_EQ(st.code(), StatusCode::kClosed);
  EXPECT_EQ(st.message(), kClosedConnection);
}

// A payload's growth that finds no memory (here an address-space limit, set
// in a child process) is refused as a value, and the process goes on.
TEST_P(FramingTest, APayloadThatFindsNoMemoryIsRefusedAndTheProcessGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not live under an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr uint32_t kLength = 256u << 20;
  auto readUnderALimit = [&] {
    // Everything but the payload's buffer is set aside before the limit.
    const std::string head = fromHex("10 00 00 00");
    const std::string chunk(1 << 20, 'x');
    std::thread writer([&] {
      (void)test::writeAll(peer(), head);
      for (uint32_t sent = 0; sent < kLength && test::writeAll(peer(), chunk); sent += chunk.size()) {
      }
    });
    writer.detach();
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // Room for 32 MiB more: the payload's buffer doubles past it.
    limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (32u << 20);
    setrlimit(RLIMIT_AS, &limit);
    auto payload = readMessage(*reader_, kLength);
    const bool refused = !payload.ok() && payload.code() == StatusCode::kResourceExhausted &&
                         payload.message().rfind("no memory for its partly received frame of ", 0) == 0;
    std::fprintf(stderr, "%s\n", payload.ok() ? "read whole" : payload.message().c_str());
    _exit(refused ? 0 : 1);
  };
  EXPECT_EXIT(readUnderALimit(), ::testing::ExitedWithCode(0), "no memory for its partly received frame of");
#endif
}

}  // namespace
}  // namespace fernwick
