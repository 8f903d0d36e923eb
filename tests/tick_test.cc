// The tick over real sockets: its rhythm and number, how actions are
// applied, which chat lines each client is sent, and the bytes of a snapshot.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/test_server.h"

namespace fernwick::test {
namespace {

using actions::ServerMessage;

// Runs one tick and returns the snapshot each client received from it.
std::vector<ServerMessage> tickAndRead(TestServer& server, std::vector<TestServer::Joined*> clients) {
  server.tickNow();
  std::vector<ServerMessage> snaps;
  for (auto* c : clients) {
    auto snap = c->client->nextSnapshot();
    EXPECT_TRUE(snap) << "no snapshot for player " << c->id;
    snaps.push_back(snap.value_or(ServerMessage()));
  }
  return snaps;
}

// A new player whose read-mark a first tick has set.
TestServer::Joined caughtUp(TestServer& server, const std::string& name) {
  auto p = server.join(name);
  EXPECT_TRUE(p.client);
  if (p.client) tickAndRead(server, {&p});
  return p;
}

// Says prefix1 ... prefixN in one batch; the session has queued them on return.
void say(TestServer& server, TestServer::Joined& p, std::string_view prefix, int n) {
  std::vector<actions::Action> lines;
  for (int i = 1; i <= n; ++i) lines.push_back(build::chat(fmt::format("{}{}", prefix, i)));
  ASSERT_TRUE(p.client->send(build::batch(p.id, lines)));
  server.sync(*p.client, p.id);
}

TEST(Tick, EveryClientReceivesEveryTickOnTheRhythm) {
  ServerOptions options;
  options.tick = std::chrono::milliseconds(50);
  options.fakeWall = true;
  options.wallCountsTicks = true;
  TestServer server(options);
  std::vector<TestServer::Joined> players;
  for (const char* name : {"ann", "ben", "cat"}) {
    players.push_back(server.join(name));
    ASSERT_TRUE(players.back().client);
  }
  // Each client collects the tick numbers it sees for a while.
  const auto window = std::chrono::milliseconds(2000);
  std::vector<std::vector<int64_t>> seen(players.size());
  std::vector<std::thread> readers;
  auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < players.size(); ++i) {
    readers.emplace_back([&, i] {
      auto end = std::chrono::steady_clock::now() + window;
      while (std::chrono::steady_clock::now() < end) {
        auto snap = players[i].client->nextSnapshot(1000ms);
        if (!snap) return;
        seen[i].push_back(snap->current_tick());
      }
    });
  }
  for (auto& r : readers) r.join();
  auto elapsed = std::chrono::steady_clock::now() - started;
  const auto most = static_cast<size_t>(elapsed / std::chrono::milliseconds(50)) + 3;
  for (size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE(players[i].id);
    ASSERT_GE(seen[i].size(), 10u) << "far too few ticks in " << window.count() << " ms";
    EXPECT_LE(seen[i].size(), most) << "ticks faster than the period";
    for (size_t k = 1; k < seen[i].size(); ++k) {
      ASSERT_EQ(seen[i][k], seen[i][k - 1] + 1) << "a tick was missed or repeated at " << k;
    }
  }
}

TEST(Tick, TickNumberIsTheWallClockInTickLengthsRoundedTowardZero) {
  TestServer server(manualTicks(true));
  auto ann = server.join("ann");
  ASSERT_TRUE(ann.client);
  struct Case {
    int64_t wall;
    int64_t tick;
  };
  const std::vector<Case> cases = {
      {600'000'000LL * 1000, 1000},
      {600'000'000LL * 1000 + 599'999'999, 1000},
      {600'000'000LL * 1000 + 599'999'999, 1000},  // the same number twice running
      {1'700'000'000'123'456'789, 2'833'333'333},
      {600'000'000LL * 5000, 5000},  // numbers may jump
      {599'999'999, 0},
      {-1, 0},
      {-1'200'000'001, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wall);
    server.wall = c.wall;
    server.tickNow();
    auto snap = ann.client->nextSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->current_tick(), c.tick);
  }
}

TEST(Tick, ActionsApplyInTheOrderSentAndEveryOneIsPrinted) {
  TestServer server(manualTicks());
  auto dan = server.join("dan");
  ASSERT_TRUE(dan.client);
  ASSERT_TRUE(dan.client->send(build::batch(
      dan.id, {build::move(1, 2), build::chat("first"), build::login("x", "y"), build::move(-3, 4),
               build::chat(""), build::ofType(9), build::ofType(actions::Action::REGISTER), build::move(7, 8)})));
  ASSERT_TRUE(dan.client->send(
      build::batch(dan.id, {build::chat("second batch"), build::move(INT32_MIN, INT32_MAX)})));
  server.sync(*dan.client, dan.id);
  auto snaps = tickAndRead(server, {&dan});
  EXPECT_EQ(server.stdoutLines(), (std::vector<std::string>{
                                      "Player 1 moved to (1, 2)",
                                      "Player 1 says: first",
                                      "Player 1 moved to (-3, 4)",
                                      "Player 1 says: ",
                                      "Player 1 moved to (7, 8)",
                                      "Player 1 says: second batch",
                                      "Player 1 moved to (-2147483648, 2147483647)",
                                  }));
  // The last move stands.
  EXPECT_TRUE(showsAt(snaps[0], dan.id, INT32_MIN, INT32_MAX));
  EXPECT_EQ(chatContents(snaps[0]),
            (std::vector<std::string>{"dan connected", "first", "", "second batch"}));
  for (int i = 1; i < snaps[0].chat_messages_size(); ++i) {
    EXPECT_EQ(snaps[0].chat_messages(i).player_id(), dan.id);
    EXPECT_EQ(snaps[0].chat_messages(i).username(), "dan");
    EXPECT_GT(snaps[0].chat_messages(i).timestamp(), snaps[0].chat_messages(i - 1).timestamp());
  }
}

TEST(Tick, NewcomerCatchesUpOnTheNewestFiveLinesIncludingItsOwn) {
  TestServer server(manualTicks());
  auto ann = caughtUp(server, "ann");
  ASSERT_TRUE(ann.client);
  say(server, ann, "c", 6);
  tickAndRead(server, {&ann});

  auto bea = server.join("bea");
  ASSERT_TRUE(bea.client);
  auto snaps = tickAndRead(server, {&ann, &bea});
  EXPECT_EQ(chatContents(snaps[1]), (std::vector<std::string>{"c3", "c4", "c5", "c6", "bea connected"}));
  EXPECT_EQ(chatContents(snaps[0]), std::vector<std::string>{"bea connected"});
  EXPECT_TRUE(server.log.has("Sending 5 new messages to player 2"));
  EXPECT_TRUE(server.log.has("Sending 1 new messages to player 1"));

  // Caught up: the next tick sends no lines and logs nothing for them.
  auto sending = server.log.countStartingWith("Sending ");
  snaps = tickAndRead(server, {&ann, &bea});
  EXPECT_EQ(snaps[0].chat_messages_size() + snaps[1].chat_messages_size(), 0);
  EXPECT_EQ(server.log.countStartingWith("Sending "), sending);
}

TEST(Tick, ReportedMarksChooseTheLinesSent) {
  TestServer server(manualTicks(true));
  auto eli = caughtUp(server, "eli");
  ASSERT_TRUE(eli.client);
  say(server, eli, "l", 3);
  auto first = tickAndRead(server, {&eli});
  ASSERT_EQ(chatContents(first[0]), (std::vector<std::string>{"l1", "l2", "l3"}));
  const int64_t l1 = first[0].chat_messages(0).timestamp();
  const int64_t l3 = first[0].chat_messages(2).timestamp();
  const int64_t farAhead = l3 + 1'000'000'000'000;

  struct Step {
    const char* name;
    int64_t report;                    // last_seen_message_timestamp of a batch
    std::vector<std::string> say;      // chat lines of the same batch
    int64_t wall;                      // the clock for those lines; 0 leaves it
    std::vector<std::string> expected;  // the lines of the next snapshot
  };
  const std::vector<Step> steps = {
      {"an older mark resends what follows it", l1, {}, 0, {"l2", "l3"}},
      {"zero leaves the mark alone", 0, {}, 0, {}},
      {"a negative mark is ignored too", -5, {}, 0, {}},
      {"a mark above every line sends nothing", farAhead, {}, 0, {}},
      {"lines below that mark stay unsent", 0, {"l4"}, 0, {}},
      {"until newer lines exceed it", 0, {"l5"}, farAhead + 10, {"l5"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.wall) server.wall = s.wall;
    std::vector<actions::Action> says;
    for (const auto& text : s.say) says.push_back(build::chat(text));
    ASSERT_TRUE(eli.client->send(build::batch(eli.id, says, s.report)));
    server.sync(*eli.client, eli.id);
    auto snaps = tickAndRead(server, {&eli});
    EXPECT_EQ(chatContents(snaps[0]), s.expected);
  }
}

TEST(Tick, MarkZeroWithAnEmptyCatchUpGetsEveryLineSince) {
  TestServer server(manualTicks());
  auto& tick = server.server().tick();
  // The catch-up list is taken while the log is still empty...
  auto none = server.ctx().registry.snapshotRegistry();
  TickFrames frames = tick.prepareFrames(none);
  // ...then more than five lines enter it before the frames go out.
  std::vector<TestServer::Joined> players;
  for (int i = 0; i < 7; ++i) {
    players.push_back(server.join(fmt::format("p{}", i)));
    ASSERT_TRUE(players.back().client);
  }
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) all.push_back(fmt::format("p{} connected", i));
  auto snap = server.ctx().registry.snapshotRegistry();
  tick.send(snap, frames);
  for (auto& p : players) {
    SCOPED_TRACE(p.id);
    auto got = p.client->nextSnapshot();
    ASSERT_TRUE(got);
    EXPECT_EQ(chatContents(*got), all);
  }
  // Their marks are the newest line now.
  std::vector<TestServer::Joined*> everyone;
  for (auto& p : players) everyone.push_back(&p);
  for (const auto& s : tickAndRead(server, everyone)) EXPECT_EQ(s.chat_messages_size(), 0);
}

TEST(Tick, ChatLogKeepsTheNewestHundredLines) {
  TestServer server(manualTicks());
  auto fay = caughtUp(server, "fay");
  ASSERT_TRUE(fay.client);
  say(server, fay, "m", 120);
  auto snaps = tickAndRead(server, {&fay});
  std::vector<std::string> kept;
  for (int i = 21; i <= 120; ++i) kept.push_back(fmt::format("m{}", i));
  EXPECT_EQ(chatContents(snaps[0]), kept);
  EXPECT_EQ(server.chatLog(), kept);
  EXPECT_TRUE(server.log.has("Sending 100 new messages to player 1"));
  // Every line was said, also those already dropped again.
  EXPECT_EQ(server.stdoutLines().size(), 120u);
}

TEST(Tick, SnapshotBytesAreThePlainEncodingOfTheWholeMessage) {
  TestServer server(manualTicks(true));
  server.wall = -7'000'000'000;  // a negative tick number: ten varint bytes
  std::vector<TestServer::Joined> players;
  for (const char* name : {"g", "Zoë 🌲", "a-rather-long-name-that-goes-on-and-on-and-on-and-on"}) {
    players.push_back(server.join(name));
    ASSERT_TRUE(players.back().client);
  }
  ASSERT_TRUE(players[0].client->send(build::batch(
      players[0].id, {build::move(-1, -2147483647), build::chat(""), build::chat("¿qué? ✓"),
                      build::chat(std::string(3000, 'w'))})));
  ASSERT_TRUE(players[1].client->send(build::batch(players[1].id, {build::move(300, 0)})));
  server.sync(*players[0].client, players[0].id);
  server.sync(*players[1].client, players[1].id);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    server.tickNow();
    std::string playersBytes;
    for (auto& p : players) {
      std::string payload;
      ASSERT_EQ(p.client->readFrame(payload), TestClient::Read::kFrame);
      ServerMessage decoded;
      ASSERT_TRUE(decoded.ParseFromString(payload));
      std::string again;
      ASSERT_TRUE(decoded.SerializeToString(&again));
      EXPECT_EQ(payload, again) << "player " << p.id;
      EXPECT_EQ(decoded.players_size(), static_cast<int>(players.size()));
      // The same list, in the same order, for everyone in one tick.
      ServerMessage listOnly;
      *listOnly.mutable_players() = decoded.players();
      if (playersBytes.empty()) playersBytes = listOnly.SerializeAsString();
      EXPECT_EQ(listOnly.SerializeAsString(), playersBytes);
    }
    if (round == 1) {
      // A newcomer's catch-up differs from the others' lines.
      players.push_back(server.join("late"));
      ASSERT_TRUE(players.back().client);
    }
  }
}

}  // namespace
}  // namespace fernwick::test
