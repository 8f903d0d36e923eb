// The tick's use of the registry when it applies actions, on a world without
// sockets: which CHAT lines enter the log, under whose name.
#include "server/game/tick.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "server/limits.h"
#include "testing/builders.h"
#include "testing/captured_log.h"
#include "testing/sockets.h"

namespace fernwick {
namespace {

namespace build = test::build;

class TickTest : public ::testing::Test {
 protected:
  // The store is never asked: the phases under test do not touch it.
  static std::unique_ptr<db::PlayerStore> openStore() {
    auto store = db::PlayerStore::InitDB(":memory:");
    EXPECT_TRUE(store.ok()) << store.message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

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
  std::unique_ptr<db::PlayerStore> store_ = openStore();
  db::RegistrationLimiter limiter_;
  db::LoginLimiter loginLimiter_;
  Registry registry_{log_.writer()};
  int64_t now_ = 1'700'000'000'000'000'000;
  ChatLog chat_{[this] { return now_ += 1000; }};
  Flusher flusher_;
  Metrics metrics_{monotonicNowNanos, kTickPeriod};
  ServerContext ctx_{log_.writer(), out_.writer(), *store_, limiter_, registry_, chat_, flusher_, loginLimiter_,
                     metrics_};
  Tick tick_{ctx_, [] { return int64_t{0}; }, 1};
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

// A read-mark moves only when a frame carrying the lines was handed over: a
// client whose frame could not be sent still has the lines to come, for
// whichever connection serves its record next.
TEST_F(TickTest, TheReadMarkMovesOnlyForAFrameThatWasHandedOver) {
  auto open = test::tcpPair();
  auto closed = test::tcpPair();
  auto ann = registry_.admitPlayer(1, "ann", 0, 0, open.conn).player;
  auto bo = registry_.admitPlayer(2, "bo", 0, 0, closed.conn).player;
  closed.conn->close();
  chat_.addSystemMessage("hello");
  const int64_t stamp = chat_.read([](const ChatHistory& h) { return h.back()->message.timestamp(); });

  tick_.processActions();
  for (auto [player, want] : {std::pair{ann.get(), stamp}, std::pair{bo.get(), int64_t{0}}}) {
    SCOPED_TRACE(player->Username);
    MutexLock lock(player->mutex());
    EXPECT_EQ(player->LastSeenMsgTimestamp, want);
  }
  EXPECT_EQ(log_.countContaining("Sending 1 new messages to player 1"), 1u);
}

// A write that fails counts once in the figures, however many frames then
// fail on the same connection, and a connection closed before the tick
// writes to it (its session ended, a takeover) is no failed write at all.
TEST_F(TickTest, AFailedWriteCountsOncePerConnectionAndNeverForOneClosedBefore) {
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
TEST_F(TickTest, AnUnfinishedFrameOnAConnectionClosedMeanwhileIsNoFailedWrite) {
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
      if (line.find("Failed to send update to player 1: use of closed network connection") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(metrics_.read().failedWrites, 0u);
}

}  // namespace
}  // namespace fernwick
