// The tick on a world without a store: which CHAT lines enter the log, under
// whose name; the frames it makes; what a frame's fate does to the read-mark,
// the registry, the log and the figures.
#include "server/game/tick.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/limits.h"
#include "testing/builders.h"
#include "testing/captured_log.h"
#include "testing/sockets.h"

namespace fernwick {
namespace {

namespace build = test::build;

// Frames leave through a stand-in: no socket is written and no flusher
// runs. Each connection gets the answer set for it (sent by default); one
// set to report a late failure reports it from inside the send, as a
// flusher would while the senders are at work.
class ScriptedSender final : public FrameSender {
 public:
  struct Answer {
    Result<Connection::SendOutcome> outcome = Connection::SendOutcome::kSent;
    std::optional<Status> laterFailure;  // reported after a kQueued
  };
  Result<Connection::SendOutcome> trySend(Connection& conn, std::shared_ptr<const std::string> frame,
                                          FrameFailures& failures, int64_t tag) override {
    std::lock_guard lock(mu_);
    const Answer& answer = answers_[&conn];
    sent_[&conn].push_back(*frame);
    if (answer.laterFailure) failures.frameFailed(tag, conn, *answer.laterFailure, conn.close());
    return answer.outcome;
  }
  void answer(const Connection& conn, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[&conn] = std::move(answer);
  }
  size_t framesTo(const Connection& conn) {
    std::lock_guard lock(mu_);
    return sent_[&conn].size();
  }

 private:
  std::mutex mu_;
  std::map<const Connection*, Answer> answers_;
  std::map<const Connection*, std::vector<std::string>> sent_;
};

// A world without a store: the tick never asks one.
class TickTest : public ::testing::Test {
 protected:
  std::vector<std::string> chatLines() {
    return chat_.read([](const ChatHistory& history) {
      std::vector<std::string> out;
      for (const auto& line : history) {
        out.push_back(std::to_string(line->message.player_id()) + " " + line->message.username() + ": " +
                      line->message.content());
      }
      return out;
    });
  }

  test::CapturedLines log_;
  test::CapturedLines out_{/*dated=*/false};
  Registry registry_{log_.writer()};
  int64_t now_ = 1'700'000'000'000'000'000;
  ChatLog chat_{[this] { return now_ += 1000; }};
  Metrics metrics_{monotonicNowNanos, kTickPeriod};
  TickWorld world_{log_.writer(), out_.writer(), registry_, chat_, metrics_};
  ScriptedSender scripted_;
  Tick tick_{world_, scripted_, [] { return int64_t{0}; }, 1};
};

// The same world whose frames go to real sockets and the flusher.
class TickSendTest : public TickTest {
 protected:
  Flusher flusher_;
  FlushingSender sender_{flusher_};
  Tick tick_{world_, sender_, [] { return int64_t{0}; }, 1};
};

// A CHAT line names its speaker by the record the registry holds when the
// tick applies it; a speaker that is not registered then adds no line, and
// its stdout line is printed all the same.
TEST_F(TickTest, ChatLinesNeedTheSpeakerRegisteredWhenApplied) {
  struct Case {
    const char* what;
    int64_t id;
    bool leavesAfterTheSnapshot;
    std::vector<std::string> lines;
  };
  const int64_t wide = int64_t{1} << 33 | 9;
  const Case cases[] = {
      {"registered", 3, false, {"3 ann: hello"}},
      {"left after the snapshot", 3, true, {}},
      // A line carries the id in 32 bits, and no player is registered under 9.
      {"registered under an id wider than a line carries", wide, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.admitPlayer(c.id, "ann", 0, 0, nullptr);
    registry_.queueActions(c.id, {build::chat("hello")});
    auto snap = registry_.snapshotRegistry();
    if (c.leavesAfterTheSnapshot) registry_.removePlayer(c.id, nullptr);
    size_t printedBefore = out_.lines().size();
    size_t chatBefore = chatLines().size();
    tick_.applyActions(snap);

    auto printed = out_.lines();
    ASSERT_EQ(printed.size(), printedBefore + 1);
    EXPECT_EQ(printed.back(), "Player " + std::to_string(c.id) + " says: hello\n");
    auto chat = chatLines();
    std::vector<std::string> added(chat.begin() + static_cast<ptrdiff_t>(chatBefore), chat.end());
    EXPECT_EQ(added, c.lines);
    registry_.removePlayer(c.id, nullptr);
  }
}

// What the queue left out is logged by the tick that would have applied it:
// a line per player and kind of drop, and none once the queue is within
// bounds again.
TEST_F(TickTest, DroppedActionsAreLoggedOncePerPlayerAndTick) {
  registry_.admitPlayer(3, "ann", 0, 0, nullptr);
  registry_.admitPlayer(4, "bo", 0, 0, nullptr);
  ActionList flood(5, build::chat("hi"));
  flood.push_back(build::chat(std::string(kMaxChatBytes + 1, 'x')));
  flood.insert(flood.end(), 150, build::move(1, 1));
  registry_.queueActions(3, flood);
  registry_.queueActions(3, ActionList(10, build::move(2, 2)));
  registry_.queueActions(4, ActionList(10, build::move(2, 2)));
  registry_.queueActions(9, ActionList(500, build::move(2, 2)));  // no record: discarded silently
  auto snap = registry_.snapshotRegistry();
  tick_.applyActions(snap);
  std::vector<std::string> lines;
  for (const auto& line : log_.all()) lines.push_back(line.substr(line.find(' ', 11) + 1));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Dropped 63 actions from player 3: more than 100 in one tick",
                       "Dropped 2 chat lines from player 3: more than 3 in one tick",
                       "Dropped 1 chat lines from player 3: longer than 1000 bytes",
                   }));
  EXPECT_EQ(out_.all().size(), 3u + 97u + 10u);

  registry_.queueActions(3, ActionList(100, build::move(3, 3)));
  auto next = registry_.snapshotRegistry();
  tick_.applyActions(next);
  EXPECT_EQ(log_.all().size(), 3u);
}

// A record whose name no frame can carry (logins refuse such names) is left
// out of the player list instead of failing every client's frame.
TEST_F(TickTest, NameThatCannotBeEncodedFailsNoFrame) {
  auto ann = registry_.admitPlayer(1, "ann", 3, 4, nullptr).player;
  registry_.admitPlayer(2, "bad\xff", 5, 6, nullptr);
  auto snap = registry_.snapshotRegistry();
  TickFrames frames = tick_.prepareFrames(snap);
  auto made = frames.frameFor(*ann, chat_);
  ASSERT_TRUE(made.frame.ok()) << made.frame.message();
  actions::ServerMessage message;
  ASSERT_TRUE(message.ParseFromString((*made.frame)->substr(4)));
  ASSERT_EQ(message.players_size(), 1);
  EXPECT_EQ(message.players(0).username(), "ann");
}

// Frames are built once for each framing in use and shared by every client
// of it: a WebSocket frame carries the very payload of the length-prefixed
// one, and framing it for WebSocket leaves the other untouched.
TEST_F(TickTest, EachFramingGetsOneFrameOfTheSamePayload) {
  auto ann = registry_.admitPlayer(1, "ann", 3, 4, nullptr).player;
  auto bo = registry_.admitPlayer(2, "bo", 5, 6, nullptr).player;
  chat_.addSystemMessage("ann connected");
  auto snap = registry_.snapshotRegistry();
  TickFrames frames = tick_.prepareFrames(snap);
  auto tcp = frames.frameFor(*ann, chat_, Framing::kLengthPrefixed);
  auto ws = frames.frameFor(*bo, chat_, Framing::kWebSocket);
  ASSERT_TRUE(tcp.frame.ok() && ws.frame.ok());
  const std::string& tcpFrame = **tcp.frame;
  const std::string& wsFrame = **ws.frame;
  const std::string payload = tcpFrame.substr(4);
  ASSERT_GT(payload.size(), 0u);
  ASSERT_LT(payload.size(), 126u);
  const std::string wsHeader = {'\x82', static_cast<char>(payload.size())};
  const std::string tcpHeader = {0, 0, 0, static_cast<char>(payload.size())};
  EXPECT_EQ(wsFrame, wsHeader + payload);
  EXPECT_EQ(tcpFrame.substr(0, 4), tcpHeader);

  // Clients of each framing with the same lines to come share the frames
  // already built.
  for (Player* p : {ann.get(), bo.get()}) {
    MutexLock lock(p->mutex());
    p->LastSeenMsgTimestamp = 0;
  }
  EXPECT_EQ(*frames.frameFor(*bo, chat_, Framing::kLengthPrefixed).frame, *tcp.frame);
  EXPECT_EQ(*frames.frameFor(*ann, chat_, Framing::kWebSocket).frame, *ws.frame);
}

// A read-mark moves only when a frame carrying the lines was handed over (to
// the kernel or the flusher): a client whose frame was not sent still has
// the lines to come, for whichever connection serves its record next.
TEST_F(TickTest, TheReadMarkMovesOnlyForAFrameThatWasHandedOver) {
  using Outcome = Connection::SendOutcome;
  struct Case {
    const char* what;
    Result<Outcome> outcome;
    bool moves;
  };
  const Case cases[] = {
      {"sent", Outcome::kSent, true},
      {"queued for the flusher", Outcome::kQueued, true},
      {"busy with the session's own reply", Outcome::kBusy, false},
      {"failed", Status::error(StatusCode::kIo, "write: broken pipe"), false},
  };
  std::vector<test::SocketPair> pairs;  // kept, so no connection reuses another's address
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& pair = pairs.emplace_back(test::unixPair());
    scripted_.answer(*pair.conn, {c.outcome, std::nullopt});
    auto ann = registry_.admitPlayer(1, "ann", 0, 0, pair.conn).player;
    chat_.addSystemMessage(c.what);
    const int64_t before = [&] {
      MutexLock lock(ann->mutex());
      return ann->LastSeenMsgTimestamp;
    }();
    const int64_t newest = chat_.read([](const ChatHistory& h) { return h.back()->message.timestamp(); });

    tick_.processActions();
    EXPECT_EQ(scripted_.framesTo(*pair.conn), 1u);
    MutexLock lock(ann->mutex());
    EXPECT_EQ(ann->LastSeenMsgTimestamp, c.moves ? newest : before);
    registry_.removePlayer(1, nullptr);
  }
}

// Failed frames take one path, whoever finds them: a send that fails at
// once and a frame the flusher gives up on while the senders are at work
// both drop the player, close the connection and count once; the
// flusher's line comes after the senders' lines of the tick.
TEST_F(TickTest, FailedFramesAreReportedOnceWhoeverFindsThem) {
  auto atOnce = test::unixPair();
  auto late = test::unixPair();
  scripted_.answer(*atOnce.conn, {Status::error(StatusCode::kIo, "write: broken pipe"), std::nullopt});
  scripted_.answer(*late.conn, {Connection::SendOutcome::kQueued,
                                Status::error(StatusCode::kTimedOut, "write: deadline exceeded")});
  registry_.admitPlayer(1, "ann", 0, 0, atOnce.conn);
  registry_.admitPlayer(2, "bo", 0, 0, late.conn);
  chat_.addSystemMessage("hello");

  tick_.processActions();
  std::vector<std::string> lines;
  for (const auto& line : log_.all()) lines.push_back(line.substr(line.find(' ', 11) + 1));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "Failed to send update to player 2: write: deadline exceeded");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to send update to player 1: write: broken pipe"),
            1);
  EXPECT_TRUE(atOnce.conn->isClosed());
  EXPECT_TRUE(late.conn->isClosed());
  EXPECT_EQ(metrics_.read().failedWrites, 2u);
  EXPECT_EQ(registry_.snapshotRegistry().targets.size(), 0u) << "both players went offline";
}

// A write that fails counts once in the figures, however many frames then
// fail on the same connection, and a connection closed before the tick
// writes to it (its session ended, a takeover) is no failed write at all.
TEST_F(TickSendTest, AFailedWriteCountsOncePerConnectionAndNeverForOneClosedBefore) {
  auto left = test::tcpPair();
  auto reset = test::tcpPair();
  registry_.admitPlayer(1, "ann", 0, 0, left.conn);
  registry_.admitPlayer(2, "bo", 0, 0, reset.conn);
  left.conn->close();  // ann's session has ended
  // bo's client is gone with a reset: the next write fails.
  linger abort{1, 0};
  ASSERT_EQ(::setsockopt(reset.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  reset.peer.reset();

  tick_.processActions();
  EXPECT_EQ(log_.countContaining("Failed to send update to player 1: use of closed network connection"), 1u);
  EXPECT_EQ(log_.countContaining("Failed to send update to player 2: "), 1u);
  EXPECT_EQ(metrics_.read().failedWrites, 1u);

  // Were they still listed, every later frame would fail alike.
  registry_.admitPlayer(2, "bo", 0, 0, reset.conn);
  tick_.processActions();
  EXPECT_EQ(log_.countContaining("Failed to send update to player 2: "), 2u);
  EXPECT_EQ(metrics_.read().failedWrites, 1u);
}

// A frame the kernel could not take at once and the flusher was finishing
// fails when its connection is closed meanwhile (the session ended): that
// is no failed write either.
TEST_F(TickSendTest, AnUnfinishedFrameOnAConnectionClosedMeanwhileIsNoFailedWrite) {
  auto pair = test::tcpPair();
  test::setBufferSizes(pair.conn->fd(), 4096, 4096);
  test::setBufferSizes(pair.peer.get(), 4096, 4096);
  // A name this long makes the frame far larger than the buffers.
  registry_.admitPlayer(1, std::string(1 << 20, 'n'), 0, 0, pair.conn);
  tick_.processActions();
  ASSERT_TRUE(pair.conn->hasPendingFrame());
  pair.conn->close();
  ASSERT_TRUE(log_.waitUntil([](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (line.find("Failed to send update to player 1: use of closed network connection") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(metrics_.read().failedWrites, 0u);
}

}  // namespace
}  // namespace fernwick
