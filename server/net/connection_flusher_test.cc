// Connection and Flusher on real sockets with small buffers: frames that the
// kernel cannot take at once, slow and dead peers, frames that must not
// interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"
#include "server/net/connection.h"
#include "server/net/flusher.h"
#include "server/wire/codec.h"
#include "server/wire/framing.h"
#include "testing/builders.h"
#include "testing/sockets.h"

namespace fernwick {
namespace {

using Clock = std::chrono::steady_clock;
using actions::ServerMessage;
namespace build = test::build;
using test::patternBytes;
using test::SocketKind;
using Outcome = Connection::SendOutcome;

// Small socket buffers. TCP with a window this small crawls (delayed
// acknowledgements), so its buffers are a little larger.
constexpr int kSmallUnixBuffer = 4096;
constexpr int kSmallTcpBuffer = 32 * 1024;
// 1 MiB against buffers of 4 or 32 KiB, so the first attempt leaves a remainder and the flusher
// has work to do.
constexpr size_t kBigPayload = 1024 * 1024;  // far more than both buffers hold

// Records the failures reported to it and lets a test wait for the first.
class FailureProbe final : public FrameFailures {
 public:
  // Keeps the details of the first report only; a repeated one shows in calls_ without overwriting
  // them. The time is taken here, on the reporting thread, so a late wake-up of the test does not
  // distort it.
  void frameFailed(int64_t, Connection&, const Status& error, bool closedIt) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (calls_ == 1) {
      error_ = error;
      closedIt_ = closedIt;
      at_ = Clock::now();
    }
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate makes this return at once when the failure came before the wait began.
    return cv_.wait_for(lock, timeout, [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Status error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  Clock::time_point at() {
    std::lock_guard lock(mu_);
    return at_;
  }
  bool closedIt() {
    std::lock_guard lock(mu_);
    return closedIt_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  Status error_;
  bool closedIt_ = false;
  Clock::time_point at_;
};

// Waits until conn has no unfinished frame; false on timeout.
bool waitUntilFlushed(Connection& conn, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (conn.hasPendingFrame()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Says only that nothing is unfinished: a frame that failed ends here as well, so tests look at
  // the probe or the received bytes too.
  return true;
}

// payloadSize leaves out the framing; what travels is frame->size() bytes, and the tests read that
// many.
std::shared_ptr<const std::string> sharedFrame(size_t payloadSize, unsigned seed) {
  return std::make_shared<const std::string>(build::frame(patternBytes(payloadSize, seed)));
}

// What trySend did, as text: the outcome, or the failure's code and text.
std::string outcome(const Result<Outcome>& sent) {
  // A missed deadline, for example, reads "timed out: write: deadline exceeded", so one string
  // comparison checks both code and text.
  if (!sent.ok()) return std::string(statusCodeName(sent.code())) + ": " + sent.message();
  switch (*sent) {
    case Outcome::kSent: return "sent";
    case Outcome::kQueued: return "queued";
    case Outcome::kBusy: return "busy";
  }
  return "?";
}

// Each test runs once over a Unix socket and once over TCP. SetUp shrinks the buffers before any
// byte is sent, so that a big frame cannot vanish into the kernel whole.
class ConnectionFlusherTest : public ::testing::TestWithParam<SocketKind> {
 protected:
  void SetUp() override {
    installProtobufLogHandler();
    pair_ = test::socketPair(GetParam());
    ASSERT_TRUE(pair_.conn);
    int size = GetParam() == SocketKind::kUnix ? kSmallUnixBuffer : kSmallTcpBuffer;
    // Both ends are shrunk, since bytes on their way can also wait in the receiver's buffer.
    test::setBufferSizes(pair_.conn->fd(), size, size);
    test::setBufferSizes(pair_.peer.get(), size, size);
  }

  std::shared_ptr<Connection> conn() { return pair_.conn; }
  int peer() { return pair_.peer.get(); }

  Flusher flusher_;
  test::SocketPair pair_;  // after flusher_: destroyed first
};

INSTANTIATE_TEST_SUITE_P(Sockets, ConnectionFlusherTest,
                         ::testing::Values(SocketKind::kUnix, SocketKind::kTcp), test::socketParamName);

TEST_P(ConnectionFlusherTest, SmallFrameIsSentAtOnce) {
  FailureProbe probe;
  auto frame = sharedFrame(100, 1);
  EXPECT_EQ(outcome(conn()->trySend(frame, flusher_, &probe)), "sent");
  EXPECT_FALSE(conn()->hasPendingFrame());
  EXPECT_EQ(test::readExactly(peer(), frame->size()), *frame);
}

TEST_P(ConnectionFlusherTest, LargeFrameToASlowReaderCompletesViaTheFlusher) {
  FailureProbe probe;
  auto frame = sharedFrame(kBigPayload, 2);
  auto received = std::async(std::launch::async, [&] {
    // The pause leaves the buffers full while trySend makes its first attempt, which forces the
    // rest onto the flusher.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return test::readExactly(peer(), frame->size(), 4096);
  });
  ASSERT_EQ(outcome(conn()->trySend(frame, flusher_, &probe)), "queued")
      << "the frame fit the socket buffers; the flusher was not exercised";
  EXPECT_TRUE(conn()->hasPendingFrame());
  std::string got = received.get();
  // The peer may have the last byte before the flusher has marked the frame finished, so this
  // waits instead of checking once.
  EXPECT_TRUE(waitUntilFlushed(*conn(), std::chrono::milliseconds(2000)));
  EXPECT_EQ(got.size(), frame->size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
  EXPECT_TRUE(got == *frame) << "bytes lost or reordered";
  EXPECT_EQ(probe.calls(), 0) << probe.error().message();
  EXPECT_FALSE(conn()->isClosed());

  // The connection goes on working, the next frame right after the first.
  auto next = sharedFrame(10, 3);
  EXPECT_EQ(outcome(conn()->trySend(next, flusher_, &probe)), "sent");
  EXPECT_EQ(test::readExactly(peer(), next->size()), *next);
}

TEST_P(ConnectionFlusherTest, WriteMessageToASlowReaderWaitsUntilTheFrameIsWritten) {
  ServerMessage m;
  m.set_error_message(std::string(kBigPayload, 'w'));
  auto encoded = encodeMessage(m);
  ASSERT_TRUE(encoded.ok());
  const std::string expected = build::frame(encoded.value());
  auto received = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return test::readExactly(peer(), expected.size(), 4096);
  });
  auto start = Clock::now();
  Status st = writeMessage(*conn(), m, flusher_);
  auto took = Clock::now() - start;
  ASSERT_TRUE(st.ok()) << st.message();
  // The peer starts reading after 200 ms and the frame cannot fit before that; 150 leaves room for
  // the two threads starting at different moments.
  EXPECT_GE(took, std::chrono::milliseconds(150)) << "returned before the peer could have read the frame";
  EXPECT_FALSE(conn()->hasPendingFrame());
  EXPECT_TRUE(received.get() == expected);
}

TEST_P(ConnectionFlusherTest, PeerThatNeverReadsFailsWithADeadlineError) {
  FailureProbe probe;
  auto frame = sharedFrame(kBigPayload, 4);
  auto start = Clock::now();
  ASSERT_EQ(outcome(conn()->trySend(frame, flusher_, &probe)), "queued");
  ASSERT_TRUE(probe.waitFor(std::chrono::seconds(5))) << "no failure within 5 s";
  auto elapsed = probe.at() - start;
  // start is taken before trySend sets the deadline, so the time measured cannot be shorter than
  // kWriteDeadline.
  EXPECT_GE(elapsed, kWriteDeadline);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(probe.error(), Status::error(StatusCode::kTimedOut, "write: deadline exceeded"));
  // Nobody had called close() before, so the close() inside the failure path was the one that took
  // effect.
  EXPECT_TRUE(probe.closedIt()) << "the failure closed the connection";
  EXPECT_TRUE(conn()->isClosed());
  EXPECT_FALSE(conn()->hasPendingFrame());

  // Later sends fail, with the same error, and write nothing more.
  auto later = sharedFrame(10, 5);
  FailureProbe laterProbe;
  // The first frame's error stays in writeError_ and comes back as this call's result. For that
  // reason laterProbe hears nothing: reports are only for frames that fail after their send has
  // returned.
  EXPECT_EQ(outcome(conn()->trySend(later, flusher_, &laterProbe)), "timed out: write: deadline exceeded");
  Status st = conn()->sendAndWait(later, flusher_);
  EXPECT_EQ(st, probe.error());
  EXPECT_EQ(laterProbe.calls(), 0);

  // The peer sees part of the frame, then the end of the stream.
  std::string got = test::readToEnd(peer());
  // Some bytes went out before the buffers filled, and they must be an unbroken start of the
  // frame, with nothing of the later one behind them.
  EXPECT_LT(got.size(), frame->size());
  EXPECT_TRUE(got == frame->substr(0, got.size()));
  // Gives a second, wrong report time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe.calls(), 1) << "the failure handler must run once";
}

TEST_P(ConnectionFlusherTest, WhileAFrameIsUnfinishedTrySendIsBusyAndWritesNothing) {
  FailureProbe probe;
  FailureProbe busyProbe;
  auto first = sharedFrame(kBigPayload, 6);
  auto second = sharedFrame(50, 7);
  ASSERT_EQ(outcome(conn()->trySend(first, flusher_, &probe)), "queued");
  // The peer has read nothing yet, so the first frame stays unfinished throughout the three
  // attempts.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(conn()->trySend(second, flusher_, &busyProbe)), "busy");
  }
  // The peer gets exactly the first frame, no byte of the busy one.
  std::string got = test::readExactly(peer(), first->size(), 4096);
  EXPECT_TRUE(got == *first);
  ASSERT_TRUE(waitUntilFlushed(*conn(), std::chrono::milliseconds(2000)));
  // Looked at only after the first frame is finished; a byte left by a busy attempt would show up
  // here.
  EXPECT_EQ(test::readAvailable(peer(), 100), "");
  EXPECT_EQ(busyProbe.calls(), 0);
  EXPECT_EQ(probe.calls(), 0);

  // The same frame object goes out now, since a busy attempt takes nothing from it.
  EXPECT_EQ(outcome(conn()->trySend(second, flusher_, &busyProbe)), "sent");
  EXPECT_EQ(test::readExactly(peer(), second->size()), *second);
}

TEST_P(ConnectionFlusherTest, SendAndWaitQueuesBehindAnUnfinishedFrame) {
  FailureProbe probe;
  auto first = sharedFrame(kBigPayload, 8);
  // Half a megabyte is still more than the buffers hold, so sendAndWait waits twice: for the first
  // frame to finish, then for its own.
  auto second = sharedFrame(kBigPayload / 2, 9);
  ASSERT_EQ(outcome(conn()->trySend(first, flusher_, &probe)), "queued");
  auto waiter = std::async(std::launch::async, [&] { return conn()->sendAndWait(second, flusher_); });
  // Nobody reads yet, so the call must still be waiting after 100 ms.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "sendAndWait did not wait for the unfinished frame";
  // Read as one stream: the boundary must fall exactly at first->size(), which the two comparisons
  // below check.
  std::string got = test::readExactly(peer(), first->size() + second->size(), 4096);
  Status st = waiter.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(got.substr(0, first->size()) == *first);
  EXPECT_TRUE(got.substr(first->size()) == *second);
  EXPECT_EQ(probe.calls(), 0);
}

TEST_P(ConnectionFlusherTest, PeerClosingDuringAnUnfinishedFrameFailsItWithoutSigpipe) {
  FailureProbe probe;
  auto frame = sharedFrame(kBigPayload, 10);
  ASSERT_EQ(outcome(conn()->trySend(frame, flusher_, &probe)), "queued");
  // Takes a little of the frame, so that the peer goes away in the middle of it.
  test::readExactly(peer(), 1000);
  pair_.peer.reset();
  ASSERT_TRUE(probe.waitFor(std::chrono::seconds(5)));
  // The handle was still open when the write failed, so ioFailure gives the system's error and not
  // kClosed.
  EXPECT_EQ(probe.error().code(), StatusCode::kIo);
  // Only the prefix is checked, because the system's text depends on the errno, which may be a
  // broken pipe or a reset.
  EXPECT_TRUE(probe.error().message().rfind("write: ", 0) == 0) << probe.error().message();
  EXPECT_TRUE(conn()->isClosed());
  // A null failures is allowed: FailureReport checks the pointer before it calls.
  auto later = conn()->trySend(sharedFrame(1, 1), flusher_, nullptr);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.status(), probe.error());
}

TEST_P(ConnectionFlusherTest, ClosingTheConnectionFailsItsUnfinishedFrame) {
  FailureProbe probe;
  ASSERT_EQ(outcome(conn()->trySend(sharedFrame(kBigPayload, 11), flusher_, &probe)), "queued");
  auto start = Clock::now();
  // The flusher's next attempt finds the handle closed and fails the frame with closedError(). Its
  // own close() then returns false, which is why closedIt is false below.
  conn()->close();
  ASSERT_TRUE(probe.waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(probe.error(), Status::error(StatusCode::kClosed, std::string(kClosedConnection)));
  EXPECT_FALSE(probe.closedIt()) << "closed before the failure";
  EXPECT_LT(probe.at() - start, std::chrono::seconds(5));
  EXPECT_EQ(outcome(conn()->trySend(sharedFrame(1, 1), flusher_, nullptr)),
            "closed: " + std::string(kClosedConnection));
}

TEST_P(ConnectionFlusherTest, StoppingTheFlusherFailsUnfinishedFrames) {
  FailureProbe probe;
  {
    // Destroyed at the end of this block with the frame unfinished. The checks after it use no
    // waitFor, so the report must have been made by the time the destructor returns.
    Flusher local;
    ASSERT_EQ(outcome(conn()->trySend(sharedFrame(kBigPayload, 12), local, &probe)), "queued");
  }
  EXPECT_EQ(probe.calls(), 1);
  EXPECT_EQ(probe.error(), Status::error(StatusCode::kClosed, "server stopping"));
  // failPending passes on what its own close() returned; false means that the connection was
  // already closed by then.
  EXPECT_FALSE(probe.closedIt()) << "the stop closed it, not a failed write";
  EXPECT_TRUE(conn()->isClosed());
  EXPECT_FALSE(conn()->hasPendingFrame());
}

// Many writers on one connection at once, half through writeMessage (which
// waits), half through trySend (retrying when busy); a peer reading slowly
// must see every frame whole, each writer's frames in order.
TEST_P(ConnectionFlusherTest, ConcurrentWritersNeverInterleaveFrames) {
  constexpr int kWriters = 8;
  constexpr int kFramesEach = 12;
  // A Connection closes its descriptor when destroyed, so it gets a duplicate and pair_.peer keeps
  // its own.
  Connection reader(::dup(peer()));
  BufferedReader buffered(reader);

  auto payloadFor = [](int writer, int seq) {
    // Filler sizes run from 100 to 60099 bytes, so some frames go out at once and others need the
    // flusher. Writer 1, frame 2: 7919 + 209458 = 217377, modulo 60000 is 37377, plus 100 makes
    // 37477.
    size_t size = 100 + static_cast<size_t>((writer * 7919 + seq * 104729) % 60000);
    std::string text = "w" + std::to_string(writer) + " s" + std::to_string(seq) + " ";
    // Each writer has its own letter, so bytes of another writer's frame inside this one would
    // break the comparison below.
    text.append(size, static_cast<char>('a' + writer));
    return text;
  };

  std::atomic<int> failures{0};
  // Counts queued frames that fail after trySend has returned. Without it, such a failure would be
  // missed by the writer, which has already gone on.
  struct Counting final : FrameFailures {
    std::atomic<int>& count;
    explicit Counting(std::atomic<int>& c) : count(c) {}
    void frameFailed(int64_t, Connection&, const Status&, bool) override { ++count; }
  } lateFailures(failures);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int s = 0; s < kFramesEach; ++s) {
        ServerMessage m;
        m.set_error_message(payloadFor(w, s));
        if (w % 2 == 0) {
          if (!writeMessage(*conn(), m, flusher_).ok()) ++failures;
          continue;
        }
        auto encoded = encodeMessage(m);
        auto frame = std::make_shared<const std::string>(build::frame(encoded.value()));
        for (;;) {
          auto sent = conn()->trySend(frame, flusher_, &lateFailures);
          if (!sent.ok()) {
            ++failures;
            break;
          }
          // Queued is as good as sent for the order: until that frame is finished, this writer's
          // next attempt is busy.
          if (*sent == Outcome::kSent || *sent == Outcome::kQueued) break;
          // Lets the flusher and the other writers have the lock before the next attempt.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
  }

  std::vector<int> nextSeq(kWriters, 0);
  int frames = 0;
  // This thread must read while the writers run: with small buffers they could not finish
  // otherwise, and unfinished frames would miss their deadline.
  for (; frames < kWriters * kFramesEach; ++frames) {
    // The limit of 1 MiB is far above the largest message, about 60 KB, so a refused length points
    // to a damaged stream.
    auto payload = readMessage(buffered, 1 << 20);
    ASSERT_TRUE(payload.ok()) << "frame " << frames << ": " << payload.message();
    ServerMessage m;
    ASSERT_TRUE(m.ParseFromString(*payload)) << "frame " << frames << " is not a message";
    const std::string& text = m.error_message();
    int w = -1;
    int s = -1;
    // The text begins with its writer and number, such as "w3 s7 ", from which the whole expected
    // payload can be rebuilt.
    ASSERT_EQ(sscanf(text.c_str(), "w%d s%d ", &w, &s), 2) << text.substr(0, 40);
    ASSERT_TRUE(w >= 0 && w < kWriters);
    // Frames of different writers may come in any order, so the sequence is kept for each writer
    // separately.
    EXPECT_EQ(s, nextSeq[static_cast<size_t>(w)]) << "writer " << w << " frames out of order";
    nextSeq[static_cast<size_t>(w)] = s + 1;
    EXPECT_EQ(text, payloadFor(w, s)) << "frame of writer " << w << " seq " << s << " damaged";
  }
  // Joined only once all 96 frames have been read, when no writer can still be held up by a full
  // socket.
  for (auto& t : writers) t.join();
  EXPECT_EQ(frames, kWriters * kFramesEach);
  EXPECT_EQ(failures.load(), 0);
  // The last frame can be read here before the flusher has marked it finished.
  EXPECT_TRUE(waitUntilFlushed(*conn(), std::chrono::milliseconds(2000)));
  EXPECT_EQ(test::readAvailable(peer(), 50), "");
}

}  // namespace
}  // namespace fernwick
