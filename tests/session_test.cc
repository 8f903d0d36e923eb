// The session after the welcome: takeovers, the batches it reads, how it
// ends and what its clean-up leaves behind. Players are library clients
// where the test is about the game; raw frames where it is about the bytes
// a client sends (malformed or cut frames, batches no library would make).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "testing/test_server.h"

namespace fernwick::test {
namespace {

using actions::ActionBatch;

// Moves a player on raw frames and runs a tick that shows it.
void moveTo(TestServer& server, TestServer::Joined& p, int32_t x, int32_t y) {
  ASSERT_TRUE(p.client->send(build::batch(p.id, {build::move(x, y)})));
  server.sync(*p.client, p.id);
  server.tickNow();
  ASSERT_TRUE(p.client->waitForSnapshot([&](const auto& m) { return showsAt(m, p.id, x, y); }));
}

// The two sessions of the takeover are on raw frames: only a marker frame
// (one that does not decode) shows that the older one's last move is queued
// and not yet taken by a tick, and the newer one's welcome is checked whole.
// (client/client_test.cc has the takeover as the client library sees it.)
TEST(Session, SecondLoginTakesOverTheRecordTheMarkAndTheQueue) {
  TestServer server(manualTicks());
  // An earlier session leaves alice saved at (7, 8).
  auto first = server.joinClient("alice");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->move(7, 8).ok());
  ASSERT_TRUE(server.tickUntilApplied(*first));
  ASSERT_TRUE(first->disconnect().ok());
  ASSERT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", 1));
  ASSERT_EQ(server.stored(first->playerID()), (db::Position{7, 8}));

  auto old = server.logIn("alice");
  ASSERT_TRUE(old.client);
  server.tickNow();  // the catch-up moves alice's read-mark to the newest line
  ASSERT_TRUE(old.client->nextSnapshot());
  moveTo(server, old, 30, 40);
  // Queued by the old session, taken by no tick yet.
  ASSERT_TRUE(old.client->send(build::batch(old.id, {build::move(50, 60)})));
  server.sync(*old.client, old.id);

  auto graceful = server.log.count(fmt::format("Player {} disconnected gracefully", old.id));
  auto fresh = server.connect();
  ASSERT_TRUE(fresh);
  auto welcome = fresh->authenticate(build::login("alice", TestServer::passwordFor("alice")));
  ASSERT_TRUE(welcome && welcome->auth_success());
  // Welcomed where alice stands, not where she was last saved.
  ASSERT_EQ(welcome->players_size(), 1);
  EXPECT_TRUE(showsAt(*welcome, old.id, 30, 40));
  EXPECT_TRUE(server.log.has("Player 1 (alice) is already logged in, forcing disconnect of old session"));

  // The old connection is closed; its session ends with a read error.
  EXPECT_TRUE(old.client->waitForClose());
  ASSERT_TRUE(server.log.waitForPrefix("Error reading message length from player 1: "));
  ASSERT_TRUE(server.log.waitForCount("Player 1 (alice) disconnected", 2));
  EXPECT_EQ(server.log.count("Player 1 disconnected gracefully"), graceful);
  // The displaced session left without a save: the live position is the
  // newer session's to save, and the store still has the earlier one.
  EXPECT_EQ(server.stored(old.id), (db::Position{7, 8}));
  // One "connected" line per new record, the first session's and old's, and
  // one "disconnected", the first session's: the chat never said alice left.
  auto chat = server.chatLog();
  EXPECT_EQ(std::count(chat.begin(), chat.end(), "alice connected"), 2);
  EXPECT_EQ(std::count(chat.begin(), chat.end(), "alice disconnected"), 1);
  EXPECT_EQ(chat.back(), "alice connected");

  server.tickNow();
  auto snap = fresh->nextSnapshot();
  ASSERT_TRUE(snap);
  // One record; the old session's queued move applied to it.
  ASSERT_EQ(snap->players_size(), 1);
  EXPECT_TRUE(showsAt(*snap, old.id, 50, 60));
  EXPECT_EQ(server.stdoutLines().back(), "Player 1 moved to (50, 60)");
  // The read-mark was kept: no catch-up, and the takeover posted nothing.
  EXPECT_EQ(chatContents(*snap), std::vector<std::string>{});

  // The newer session owns the player: its end saves and removes it.
  size_t closed = server.log.count("Connection closed and cleanup complete");
  fresh->shutdownWrite();
  ASSERT_TRUE(fresh->waitForClose());
  ASSERT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", closed + 1));
  EXPECT_EQ(server.stored(old.id), (db::Position{50, 60}));
  server.tickNow();
  // A session thread leaves the server's list just after its last log line.
  EXPECT_TRUE(eventually([&] { return server.server().sessionsRunning() == 0; }));
}

// What one batch holds around a DISCONNECT is the point, so bob sends raw
// frames; wendy watches through the client library.
TEST(Session, DisconnectEndsTheSessionAndDropsItsWholeBatch) {
  TestServer server(manualTicks());
  auto bob = server.join("bob");
  auto wendy = server.joinClient("wendy");
  ASSERT_TRUE(bob.client && wendy);
  moveTo(server, bob, 9, 9);

  // The DISCONNECT stands past the hundred actions a tick could take.
  std::vector<actions::Action> last(150, build::move(100, 100));
  last.push_back(build::chat("bye"));
  last.push_back(build::disconnect());
  last.push_back(build::move(1, 1));
  ASSERT_TRUE(bob.client->send(build::batch(bob.id, last)));
  EXPECT_TRUE(bob.client->waitForClose());
  ASSERT_TRUE(server.log.waitFor("Connection closed and cleanup complete"));
  EXPECT_TRUE(server.log.has(fmt::format("Player {} requested disconnect", bob.id)));
  EXPECT_EQ(server.stored(bob.id), (db::Position{9, 9}));

  const std::string oneLine = fmt::format("Sending 1 new messages to player {}", wendy->playerID());
  const size_t before = server.log.count(oneLine);
  server.tickNow();
  auto snap = pollUntil(*wendy, [&](const client::Snapshot& s) { return !s.find(bob.id); });
  ASSERT_TRUE(snap);
  EXPECT_EQ(chatContents(*snap), std::vector<std::string>{"bob disconnected"});
  // That line alone was sent (the library would drop lines sent again).
  EXPECT_TRUE(server.log.waitForCount(oneLine, before + 1));
  // Nothing of the last batch was applied.
  EXPECT_EQ(server.stdoutLines(), std::vector<std::string>{"Player 1 moved to (9, 9)"});
}

TEST(Session, BatchForAnotherPlayerIsDroppedButStillMovesTheMark) {
  TestServer server(manualTicks());
  auto carl = server.join("carl");
  auto dina = server.join("dina");
  ASSERT_TRUE(carl.client && dina.client);
  ASSERT_TRUE(carl.client->send(
      build::batch(carl.id, {build::chat("one"), build::chat("two"), build::chat("three")})));
  server.sync(*carl.client, carl.id);
  server.tickNow();
  auto seen = carl.client->waitForSnapshot([](const auto& m) { return m.chat_messages_size() > 0; });
  ASSERT_TRUE(seen);
  ASSERT_TRUE(dina.client->nextSnapshot());
  ASSERT_GE(seen->chat_messages_size(), 3);
  int64_t stampOfOne = seen->chat_messages(seen->chat_messages_size() - 3).timestamp();

  ActionBatch spoof = build::batch(dina.id, {build::move(77, 77), build::chat("spoof")}, stampOfOne);
  ASSERT_TRUE(carl.client->send(spoof));
  server.sync(*carl.client, carl.id);
  auto before = server.stdoutLines().size();
  server.tickNow();

  auto carlSnap = carl.client->nextSnapshot();
  auto dinaSnap = dina.client->nextSnapshot();
  ASSERT_TRUE(carlSnap && dinaSnap);
  EXPECT_TRUE(showsAt(*carlSnap, carl.id, 5, 5));
  EXPECT_TRUE(showsAt(*carlSnap, dina.id, 5, 5));
  // carl's own mark went back to "one": the lines after it come again.
  EXPECT_EQ(chatContents(*carlSnap), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(chatContents(*dinaSnap), std::vector<std::string>{});
  EXPECT_EQ(server.stdoutLines().size(), before);
}

TEST(Session, FramesThatDoNotDecodeAreLoggedAndPassedOver) {
  TestServer server(manualTicks());
  auto finn = server.join("finn");
  ASSERT_TRUE(finn.client);
  ActionBatch badText = build::batch(finn.id, {build::chat("caf\xe9")});
  std::vector<actions::Action> deep(499, build::move(7, 7));
  deep.push_back(build::chat("caf\xe9"));
  const std::vector<std::string> bad = {
      "\xff",          // a tag cut short
      "\x08",          // a varint missing
      "\x12\x05\x08",  // a length past the end
      "\x0f",          // wire type 7
      badText.SerializeAsString(),
      build::batch(finn.id, deep).SerializeAsString(),  // far past what a tick takes
  };
  for (const auto& payload : bad) ASSERT_TRUE(finn.client->sendFrame(payload));
  ASSERT_TRUE(finn.client->sendFrame(""));  // an empty batch changes nothing
  ASSERT_TRUE(finn.client->send(build::batch(finn.id, {build::move(2, 3)})));
  const std::string failed = fmt::format("Failed to unmarshal action batch for player {}: ", finn.id);
  ASSERT_TRUE(server.log.waitForPrefix(failed, bad.size()));
  server.sync(*finn.client, finn.id);
  EXPECT_EQ(server.log.countStartingWith(failed), bad.size() + 1);
  EXPECT_EQ(server.log.count(failed + "proto: string field contains invalid UTF-8"), 2u);
  server.tickNow();
  EXPECT_TRUE(finn.client->waitForSnapshot([&](const auto& m) { return showsAt(m, finn.id, 2, 3); }));
  EXPECT_EQ(server.stdoutLines(), std::vector<std::string>{"Player 1 moved to (2, 3)"});
}

TEST(Session, EveryEndOfTheStreamRunsTheCleanUpInOrder) {
  struct Case {
    const char* name;
    std::string bytes;  // sent after a move that no tick takes
    enum { kHalfClose, kReset, kLeaveOpen } end;
    std::string line;  // exact, or a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"clean end between frames", "", Case::kHalfClose, "Player 1 disconnected gracefully"},
      {"two bytes of a length", std::string("\0\0", 2), Case::kHalfClose,
       "Error reading message length from player 1: unexpected EOF"},
      {"a length, then nothing", std::string("\0\0\0\x04", 4), Case::kHalfClose,
       "Error reading message from player 1: EOF"},
      {"part of a payload", std::string("\0\0\0\x04\x08\x01", 6), Case::kHalfClose,
       "Error reading message from player 1: unexpected EOF"},
      {"reset by the client", "", Case::kReset, "Error reading message length from player 1: "},
      {"a length above 1 MiB", std::string("\x7f\xff\xff\xff", 4), Case::kLeaveOpen,
       "Error reading message length from player 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(manualTicks());
    auto gus = server.join("gus");
    ASSERT_TRUE(gus.client);
    moveTo(server, gus, 12, 13);
    // Queued, but the session ends before any tick takes it.
    ASSERT_TRUE(gus.client->send(build::batch(gus.id, {build::move(99, 99)})));
    server.sync(*gus.client, gus.id);
    ASSERT_TRUE(gus.client->sendRaw(c.bytes));
    if (c.end == Case::kHalfClose) gus.client->shutdownWrite();
    if (c.end == Case::kReset) {
      linger hard{1, 0};
      setsockopt(gus.client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      gus.client->close();
    } else {
      EXPECT_TRUE(gus.client->waitForClose());
    }
    ASSERT_TRUE(server.log.waitFor("Connection closed and cleanup complete"));

    auto lines = server.log.all();
    auto ended = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return c.line.ends_with(": ") ? l.starts_with(c.line) : l == c.line;
    });
    ASSERT_NE(ended, lines.end()) << c.line;
    EXPECT_EQ(
        std::vector<std::string>(ended + 1, lines.end()),
        (std::vector<std::string>{"Player 1 (gus) disconnected", "Connection closed and cleanup complete"}));
    if (c.end != Case::kHalfClose || !c.bytes.empty()) {
      EXPECT_FALSE(server.log.has("Player 1 disconnected gracefully"));
    }
    EXPECT_EQ(server.stored(gus.id), (db::Position{12, 13}));
    EXPECT_EQ(server.chatLog().back(), "gus disconnected");
    // The queued move left with the player.
    server.tickNow();
    EXPECT_EQ(server.stdoutLines(), std::vector<std::string>{"Player 1 moved to (12, 13)"});
  }
}

TEST(Session, AFrameOfOneMebibyteIsReadAndOneByteMoreEndsTheSession) {
  TestServer server(manualTicks());
  auto hal = server.join("hal");
  ASSERT_TRUE(hal.client);
  // A chat line that makes the batch exactly 1 MiB long: read whole, and
  // dropped as far too long for the chat.
  const size_t limit = 1 << 20;
  std::string text(limit - 20, 'x');
  ActionBatch big = build::batch(hal.id, {build::chat(text)});
  while (big.ByteSizeLong() < limit) {
    text.push_back('x');
    big = build::batch(hal.id, {build::chat(text)});
  }
  ASSERT_EQ(big.ByteSizeLong(), limit);
  ASSERT_TRUE(hal.client->send(big));
  server.sync(*hal.client, hal.id);
  server.tickNow();
  ASSERT_TRUE(hal.client->nextSnapshot());
  EXPECT_TRUE(server.log.has("Dropped 1 chat lines from player 1: longer than 1000 bytes"));
  EXPECT_EQ(server.chatLog(), std::vector<std::string>{"hal connected"});

  text.push_back('x');
  ASSERT_EQ(build::batch(hal.id, {build::chat(text)}).ByteSizeLong(), limit + 1);
  // The session ends on the length alone, before the payload is sent.
  ASSERT_TRUE(hal.client->sendRaw(build::frame(build::batch(hal.id, {build::chat(text)})).substr(0, 4)));
  EXPECT_TRUE(hal.client->waitForClose());
  EXPECT_TRUE(server.log.waitFor("Player 1 (hal) disconnected"));
  EXPECT_TRUE(server.log.startingWith("Error reading message length from player 1: "));
}

// A player who comes and goes between two ticks is shown at most once each
// way, ending on where it stands; a takeover shows nothing at all.
TEST(Session, ComingAndGoingWithinATickShowsAtMostAPairOfLines) {
  TestServer server(manualTicks());
  auto wendy = server.join("wendy");
  ASSERT_TRUE(wendy.client);
  server.tickNow();
  ASSERT_TRUE(wendy.client->nextSnapshot());  // the catch-up

  auto closed = [&] { return server.log.count("Connection closed and cleanup complete"); };
  auto comeAndGo = [&](bool registering) {
    const size_t before = closed();
    auto ann = registering ? server.join("ann") : server.logIn("ann");
    ASSERT_TRUE(ann.client);
    ann.client->shutdownWrite();
    ASSERT_TRUE(ann.client->waitForClose());
    ASSERT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", before + 1));
  };
  comeAndGo(true);
  comeAndGo(false);
  auto ann = server.logIn("ann");  // and stays
  ASSERT_TRUE(ann.client);
  auto again = server.logIn("ann");  // a takeover
  ASSERT_TRUE(again.client);
  ASSERT_TRUE(ann.client->waitForClose());
  ASSERT_TRUE(server.log.waitForCount("Player 2 (ann) disconnected", 3));

  server.tickNow();
  auto snap = wendy.client->nextSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(chatContents(*snap), std::vector<std::string>{"ann connected"});
  again.client->shutdownWrite();
  ASSERT_TRUE(again.client->waitForClose());
  ASSERT_TRUE(server.log.waitForCount("Player 2 (ann) disconnected", 4));
  server.tickNow();
  snap = wendy.client->nextSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(chatContents(*snap), std::vector<std::string>{"ann disconnected"});
}

// A displaced session waits for no save: with the record's turn to save
// held, takeover after takeover still ends each older session at once, and
// the store sees only the last session's save, of the live position.
TEST(Session, DisplacedSessionsLeaveAtOnceWithoutSaving) {
  TestServer server(manualTicks());
  auto ann = server.join("ann");
  ASSERT_TRUE(ann.client);
  moveTo(server, ann, 30, 40);
  auto record = server.ctx().registry.findPlayer(ann.id);
  ASSERT_TRUE(record);
  record->beginSave();  // as a save that never ends would

  const size_t closedBefore = server.log.count("Connection closed and cleanup complete");
  std::vector<TestServer::Joined> sessions;
  sessions.push_back(std::move(ann));
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(server.logIn("ann"));
    ASSERT_TRUE(sessions.back().client);
    EXPECT_TRUE(sessions[sessions.size() - 2].client->waitForClose());
  }
  EXPECT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", closedBefore + 4))
      << "a displaced session waits for the record's turn to save";
  EXPECT_FALSE(server.log.startingWith("Error saving state"));
  record->endSave();
  EXPECT_EQ(server.stored(sessions.back().id), (db::Position{kStartPosition.x, kStartPosition.y}))
      << "no displaced session saved";

  auto& last = sessions.back();
  moveTo(server, last, 31, 41);
  last.client->shutdownWrite();
  ASSERT_TRUE(last.client->waitForClose());
  ASSERT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", closedBefore + 5));
  EXPECT_EQ(server.stored(last.id), (db::Position{31, 41}));
}

}  // namespace
}  // namespace fernwick::test
