// Many threads at once on one piece: a close racing a blocked read, log
// writers, the chat log, the registry. CI runs these under ThreadSanitizer.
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

#include "server/chat_log.h"
#include "server/connection.h"
#include "server/framing.h"
#include "server/log.h"
#include "server/registry.h"
#include "server/test_util.h"

namespace fernwick {
namespace {

using test::SocketKind;
using Step = ReadFailure::Step;

// ---------------------------------------------------------------------------
// close() while another thread is blocked in a read.

class CloseWhileReadingTest : public ::testing::TestWithParam<SocketKind> {};

// Each TEST_P below runs twice, over a Unix socket pair and over a TCP one.
INSTANTIATE_TEST_SUITE_P(Sockets, CloseWhileReadingTest,
                         ::testing::Values(SocketKind::kUnix, SocketKind::kTcp),
                         test::socketParamName);

// The 100 ms wait must time out, which shows that the reader had not returned before close() is
// called from this thread. The future is declared after pair and reader, so its destructor joins
// the reading thread before the objects that thread uses are destroyed.
TEST_P(CloseWhileReadingTest, BlockedReadOfTheLengthFailsAsClosedNotEof) {
  auto pair = test::socketPair(GetParam());
  ASSERT_TRUE(pair.conn);
  BufferedReader reader(*pair.conn);
  auto result = std::async(std::launch::async, [&] {
    std::string payload;
    return readMessage(reader, payload);
  });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the read did not block";
  pair.conn->close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "close did not wake the reader";
  auto failure = result.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kLength);
  EXPECT_FALSE(failure->cleanEnd);
  EXPECT_EQ(failure->text, "use of closed network connection");
  // The peer never closed its end (so no EOF was there to read); close()
  // shut the socket down, which the peer now sees as the end of the stream.
  EXPECT_EQ(test::readToEnd(pair.peer.get()), "");
}

TEST_P(CloseWhileReadingTest, BlockedReadInsideThePayloadFailsAsClosed) {
  auto pair = test::socketPair(GetParam());
  ASSERT_TRUE(pair.conn);
  BufferedReader reader(*pair.conn);
  // The length announces 16 bytes and only the four of "part" follow, so the reader gets past the
  // length and blocks with 12 bytes missing. That is why the failure must name the payload step.
  ASSERT_TRUE(test::writeAll(pair.peer.get(), test::fromHex("00 00 00 10") + "part"));
  auto result = std::async(std::launch::async, [&] {
    std::string payload;
    return readMessage(reader, payload);
  });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pair.conn->close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto failure = result.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Step::kPayload);
  EXPECT_EQ(failure->text, kClosedConnection);
}

// Nothing here waits for the read to block, so a close may come before or during it; both must end
// in the same failure text. Each closer must also see the connection closed as soon as its own
// call returns, whichever thread got there first.
TEST_P(CloseWhileReadingTest, CloseFromManyThreadsAtOnceIsSafe) {
  auto pair = test::socketPair(GetParam());
  ASSERT_TRUE(pair.conn);
  BufferedReader reader(*pair.conn);
  auto result = std::async(std::launch::async, [&] {
    std::string payload;
    return readMessage(reader, payload);
  });
  // Holds the eight threads until the last has arrived, so that their calls overlap as much as
  // possible.
  std::latch start(8);
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&] {
      start.arrive_and_wait();
      pair.conn->close();
      EXPECT_TRUE(pair.conn->isClosed());
    });
  }
  for (auto& t : closers) t.join();
  auto failure = result.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, kClosedConnection);
}

// ---------------------------------------------------------------------------
// Log writers.

constexpr int kLogThreads = 16;
// 16 threads with 300 lines each make the 4800 lines that checkLines expects.
constexpr int kLinesEach = 300;

std::string logMessage(int thread, int k) {
  // Lengths vary up to beyond a pipe's atomic write size.
  size_t pad = static_cast<size_t>((thread * 131 + k * 977) % 9000);
  // Every third message brings its own newline. The writer must still end the line with exactly
  // one: a doubled newline would show up in splitLines as an empty line.
  return "thread " + std::to_string(thread) + " line " + std::to_string(k) + " " +
         std::string(pad, static_cast<char>('a' + thread % 26)) + (k % 3 == 0 ? "\n" : "");
}

// Every line must be whole: the exact text one writer wrote, each writer's
// lines in order, none missing.
void checkLines(const std::vector<std::string>& lines, bool dated) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLogThreads * kLinesEach));
  std::vector<int> next(kLogThreads, 0);
  for (const auto& line : lines) {
    std::string message = line;
    if (dated) {
      // Puts back the newline that the callers cut off, and leaves the text after the date in
      // message.
      ASSERT_TRUE(test::splitDatedLine(line + "\n", nullptr, &message)) << line.substr(0, 60);
    }
    int thread = -1;
    int k = -1;
    ASSERT_EQ(sscanf(message.c_str(), "thread %d line %d ", &thread, &k), 2) << message.substr(0, 60);
    // Checked before thread is used as an index into next.
    ASSERT_TRUE(thread >= 0 && thread < kLogThreads);
    EXPECT_EQ(k, next[static_cast<size_t>(thread)]) << "lines of thread " << thread << " out of order";
    // Set from k rather than counted up, so one missing line is reported once and not again for
    // each line after it.
    next[static_cast<size_t>(thread)] = k + 1;
    std::string expected = logMessage(thread, k);
    // The line was stored without its newline, so the expected text drops its own as well.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_EQ(message, expected) << "a line was mixed with another";
  }
}

// Returns after all writers are joined, so the caller may then close the pipe or read the
// collected lines. Even k go through line() and odd k through the formatting call, so both entry
// points compete for the same output.
void writeFromManyThreads(LineWriter& writer) {
  std::latch start(kLogThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLogThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kLinesEach; ++k) {
        if (k % 2 == 0) {
          writer.line(logMessage(t, k));
        } else {
          writer("{}", logMessage(t, k));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The newlines are dropped. A last piece without one is reported as a failure but still kept, so
// that checkLines can show its text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "text ends without a newline";
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(LogConcurrency, LinesToAPipeNeverMix) {
  for (bool dated : {true, false}) {
    SCOPED_TRACE(dated ? "dated" : "undated");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    test::Fd readEnd(fds[0]);
    test::Fd writeEnd(fds[1]);
    // The pipe is drained by a thread of its own while the writers run: a pipe holds a limited
    // amount, and writers would block for good once it was full.
    auto text = std::async(std::launch::async, [&] {
      std::string out;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        // Zero is the end of the stream, reached once the write end is closed; an error ends the
        // loop as well.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      return out;
    });
    {
      LineWriter writer(writeEnd.get(), dated);
      writeFromManyThreads(writer);
    }
    // Must come before text.get(): the reader sees the end of the stream only when no write end is
    // open, and get() waits for the reader.
    writeEnd.reset();
    checkLines(splitLines(text.get()), dated);
  }
}

TEST(LogConcurrency, SinkIsCalledOneLineAtATime) {
  // The sink has no lock of its own: the writer must serialize its calls.
  std::vector<std::string> lines;
  // Counts the sink calls in progress. A call that finds it nonzero on entry has overlapped
  // another one; the result goes into an atomic flag because the calls come from many threads.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  LineWriter writer(
      [&](std::string_view line) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\n');
        lines.emplace_back(line.substr(0, line.size() - 1));
        inside.fetch_sub(1);
      },
      true);
  writeFromManyThreads(writer);
  EXPECT_FALSE(overlapped.load());
  checkLines(lines, true);
}

// ---------------------------------------------------------------------------
// Chat log.

TEST(ChatLogConcurrency, StampsStrictlyIncreaseAlongTheLogUnderManyWriters) {
  test::CapturedLog log;
  Registry registry(log.writer());
  std::vector<test::SocketPair> pairs;
  // Players 1 to 4 are the ids that 1 + (t + k) % 4 picks for the chat lines below.
  for (int id = 1; id <= 4; ++id) {
    pairs.push_back(test::unixPair());
    registry.admitPlayer(id, "p" + std::to_string(id), 0, 0, pairs.back().conn);
  }
  // A coarse clock: many lines share a reading, and readings jump back.
  std::atomic<int64_t> reads{0};
  // Sixteen reads in a row share a base value and every fifth read is 100 lower: read 16 gives
  // 1,000,010 and read 20 gives 999,910. The stamps can therefore increase only if the log
  // corrects the clock. The counter also tells how often the clock was read.
  ChatLog chat(registry, [&] {
    int64_t n = reads.fetch_add(1);
    return 1'000'000 + (n / 16) * 10 - (n % 5 == 0 ? 100 : 0);
  });

  constexpr int kThreads = 8;
  constexpr int kChatLinesEach = 200;
  std::atomic<bool> readerDone{false};
  std::atomic<bool> orderBroken{false};
  // Checks the order while lines are being added and old ones dropped, not just at the end. It is
  // stopped after the writers have been joined, so it runs alongside them.
  std::thread reader([&] {
    while (!readerDone.load()) {
      chat.read([&](const ChatHistory& h) {
        for (size_t i = 1; i < h.size(); ++i) {
          if (h[i]->message.timestamp() <= h[i - 1]->message.timestamp()) orderBroken = true;
        }
        if (h.size() > kChatHistoryLines) orderBroken = true;
      });
    }
  });
  std::latch start(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kChatLinesEach; ++k) {
        // Even threads add system lines and odd ones player lines, so both kinds must share one
        // sequence of stamps.
        if (t % 2 == 0) {
          chat.addSystemMessage("t" + std::to_string(t) + " " + std::to_string(k));
        } else {
          chat.addChatMessage(1 + (t + k) % 4, "t" + std::to_string(t) + " " + std::to_string(k));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  readerDone = true;
  reader.join();

  EXPECT_FALSE(orderBroken.load());
  // 8 threads with 200 lines each: 1600 reads.
  EXPECT_EQ(reads.load(), kThreads * kChatLinesEach) << "one clock read per line";
  chat.read([&](const ChatHistory& h) {
    // Far more lines were added than the log keeps, so it must be exactly full.
    ASSERT_EQ(h.size(), kChatHistoryLines);
    for (size_t i = 1; i < h.size(); ++i) {
      EXPECT_GT(h[i]->message.timestamp(), h[i - 1]->message.timestamp()) << "at line " << i;
    }
  });
}

// ---------------------------------------------------------------------------
// Registry.

TEST(RegistryConcurrency, TakeoversQueuesAndSnapshotsAtOnceKeepTheInvariants) {
  test::CapturedLog log;
  Registry registry(log.writer());
  constexpr int kSessions = 8;
  constexpr int kRounds = 50;
  constexpr int kActionsPerRound = 3;

  std::vector<test::SocketPair> pairs;
  // All 400 pairs are made before the threads start, so the vector no longer changes while they
  // use it. Session s takes the indices from s * 50 to s * 50 + 49, so no two threads share an
  // entry.
  for (int i = 0; i < kSessions * kRounds; ++i) pairs.push_back(test::unixPair());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> taken{0};
  std::atomic<bool> invariantBroken{false};
  auto snapshotter = std::thread([&] {
    while (!stop.load()) {
      // A snapshot takes the queued actions with it, so adding up the list sizes counts no action
      // twice. Players and connections must match in number, and a player without actions must
      // have no list at all.
      auto snap = registry.snapshotRegistry();
      if (snap.players.size() != snap.conns.size()) invariantBroken = true;
      for (auto& [id, list] : snap.actions) {
        if (list.empty()) invariantBroken = true;
        taken += static_cast<int64_t>(list.size());
      }
      for (auto& [id, player] : snap.players) {
        // The sessions write to the same player objects under this lock.
        std::lock_guard lock(player->mutex());
        if (player->ID != id) invariantBroken = true;
      }
    }
  });

  std::latch start(kSessions);
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.emplace_back([&, s] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // Everyone logs in as player 1 (takeovers) and as a player of its own.
        auto& pair = pairs[static_cast<size_t>(s * kRounds + r)];
        registry.admitPlayer(1, "shared", s, r, pair.conn);
        // The same connection serves both players. Removing the own player must leave it open,
        // since it may be player 1's current connection; the count of open connections at the end
        // depends on that.
        auto own = registry.admitPlayer(100 + s, "own", r, r, pair.conn);
        {
          std::lock_guard lock(own.player->mutex());
          own.player->LastSeenMsgTimestamp = r;
        }
        actions::Action a;
        a.set_x(r);
        // 3 / 2 rounds down, so player 1 gets one action per round and the own player the other
        // two.
        registry.queueActions(1, ActionList(kActionsPerRound / 2, a));
        registry.queueActions(100 + s, ActionList(kActionsPerRound - kActionsPerRound / 2, a));
        EXPECT_NE(registry.findPlayer(1), nullptr);
        // The own player's session ends each round (no takeovers of it).
        registry.removePlayer(100 + s, pair.conn.get());
        // No other thread uses the id 100 + s, so the player must be gone as soon as the removal
        // returns.
        EXPECT_EQ(registry.findPlayer(100 + s), nullptr);
      }
    });
  }
  for (auto& t : sessions) t.join();
  stop = true;
  snapshotter.join();
  // Collects what was queued after the snapshotter's last pass. It runs after the join, so no
  // other thread is taking actions any more.
  auto last = registry.snapshotRegistry();
  for (auto& [id, list] : last.actions) taken += static_cast<int64_t>(list.size());

  EXPECT_FALSE(invariantBroken.load());
  // Queues of removed own-players may have been deleted before a snapshot
  // took them; the shared player's are never removed.
  EXPECT_LE(taken.load(), int64_t{kSessions} * kRounds * kActionsPerRound);
  // At most 8 * 50 * 3 = 1200 actions can be taken; player 1's share alone, 8 * 50 * 1 = 400, must
  // all arrive.
  EXPECT_GE(taken.load(), int64_t{kSessions} * kRounds * (kActionsPerRound / 2));
  ASSERT_EQ(last.players.count(1), 1u);
  // Exactly one connection of player 1 is open: the last one stored.
  int open = 0;
  for (auto& pair : pairs) {
    if (!pair.conn->isClosed()) ++open;
  }
  EXPECT_EQ(open, 1) << "every displaced connection of player 1 is closed";
  EXPECT_FALSE(last.conns.at(1)->isClosed());
  // Player 1 is admitted 400 times and the first time displaces nobody, which leaves 399 lines.
  // Own players are removed before they are admitted again, so they add none.
  EXPECT_EQ(log.lines().size(), static_cast<size_t>(kSessions * kRounds - 1)) << "one takeover line each";
}

}  // namespace
}  // namespace fernwick
