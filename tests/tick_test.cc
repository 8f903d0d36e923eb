// The tick over real sockets: its rhythm and number, how actions are
// applied, which chat lines each client is sent, and the bytes of a snapshot.
// Players are library clients, but for the tests that need what the library
// never sends (action types it has no call for, marks chosen by the test),
// sees lines sent again (which it drops), must know its actions are queued
// before a given tick (a marker frame shows it), or reads the bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// The same through the client library.
std::vector<client::Snapshot> tickAndPoll(TestServer& server, std::vector<client::Client*> clients) {
  server.tickNow();
  std::vector<client::Snapshot> snaps;
  for (auto* c : clients) {
    auto snap = nextSnapshot(*c);
    EXPECT_TRUE(snap) << "no snapshot for player " << c->playerID();
    snaps.push_back(snap.value_or(client::Snapshot()));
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

// Says prefix<first> ... prefix<last> in one batch (at most a tick's worth);
// the session has queued them on return.
void say(TestServer& server, TestServer::Joined& p, std::string_view prefix, int first, int last) {
  std::vector<actions::Action> lines;
  for (int i = first; i <= last; ++i) lines.push_back(build::chat(fmt::format("{}{}", prefix, i)));
  ASSERT_TRUE(p.client->send(build::batch(p.id, lines)));
  server.sync(*p.client, p.id);
}

TEST(Tick, EveryClientReceivesEveryTickOnTheRhythm) {
  ServerOptions options;
  options.tick = std::chrono::milliseconds(50);
  options.fakeWall = true;
  options.wallCountsTicks = true;
  TestServer server(options);
  std::vector<std::unique_ptr<client::Client>> players;
  for (const char* name : {"ann", "ben", "cat"}) {
    players.push_back(server.joinClient(name));
    ASSERT_TRUE(players.back());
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
        auto snap = players[i]->nextSnapshot(1000ms);
        if (!snap.ok()) return;
        seen[i].push_back(snap->tick);
      }
    });
  }
  for (auto& r : readers) r.join();
  auto elapsed = std::chrono::steady_clock::now() - started;
  const auto most = static_cast<size_t>(elapsed / std::chrono::milliseconds(50)) + 3;
  for (size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE(players[i]->playerID());
    ASSERT_GE(seen[i].size(), 10u) << "far too few ticks in " << window.count() << " ms";
    EXPECT_LE(seen[i].size(), most) << "ticks faster than the period";
    for (size_t k = 1; k < seen[i].size(); ++k) {
      ASSERT_EQ(seen[i][k], seen[i][k - 1] + 1) << "a tick was missed or repeated at " << k;
    }
  }
}

TEST(Tick, TickNumberIsTheWallClockInTickLengthsRoundedTowardZero) {
  TestServer server(manualTicks(true));
  auto ann = server.joinClient("ann");
  ASSERT_TRUE(ann);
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
    auto snap = nextSnapshot(*ann);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->tick, c.tick);
  }
}

TEST(Tick, ActionsApplyInTheOrderSentAndEveryOneIsPrinted) {
  TestServer server(manualTicks());
  auto dan = server.join("dan");
  ASSERT_TRUE(dan.client);
  ASSERT_TRUE(
      dan.client->send(build::batch(dan.id, {build::move(1, 2), build::chat("first"), build::login("x", "y"),
                                             build::move(-3, 4), build::chat(""), build::ofType(9),
                                             build::ofType(actions::Action::REGISTER), build::move(7, 8)})));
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
  EXPECT_EQ(chatContents(snaps[0]), (std::vector<std::string>{"dan connected", "first", "", "second batch"}));
  for (int i = 1; i < snaps[0].chat_messages_size(); ++i) {
    EXPECT_EQ(snaps[0].chat_messages(i).player_id(), dan.id);
    EXPECT_EQ(snaps[0].chat_messages(i).username(), "dan");
    EXPECT_GT(snaps[0].chat_messages(i).timestamp(), snaps[0].chat_messages(i - 1).timestamp());
  }
}

TEST(Tick, NewcomerCatchesUpOnTheNewestFiveLinesIncludingItsOwn) {
  TestServer server(manualTicks());
  auto ann = server.joinClient("ann");
  ASSERT_TRUE(ann);
  tickAndPoll(server, {ann.get()});  // sets ann's read-mark
  for (const char* line : {"c1", "c2", "c3"}) ASSERT_TRUE(ann->say(line).ok());
  ASSERT_TRUE(server.tickUntilApplied(*ann));
  for (const char* line : {"c4", "c5", "c6"}) ASSERT_TRUE(ann->say(line).ok());
  ASSERT_TRUE(server.tickUntilApplied(*ann));

  auto bea = server.joinClient("bea");
  ASSERT_TRUE(bea);
  // ann's lines may have taken a tick each: only the next one counts.
  const size_t oneLine = server.log.count("Sending 1 new messages to player 1");
  auto snaps = tickAndPoll(server, {ann.get(), bea.get()});
  EXPECT_EQ(chatContents(snaps[1]), (std::vector<std::string>{"c3", "c4", "c5", "c6", "bea connected"}));
  EXPECT_EQ(chatContents(snaps[0]), std::vector<std::string>{"bea connected"});
  EXPECT_TRUE(server.log.has("Sending 5 new messages to player 2"));
  EXPECT_TRUE(server.log.waitForCount("Sending 1 new messages to player 1", oneLine + 1));

  // Caught up: the next tick sends no lines and logs nothing for them.
  auto sending = server.log.countStartingWith("Sending ");
  snaps = tickAndPoll(server, {ann.get(), bea.get()});
  EXPECT_EQ(snaps[0].chat.size() + snaps[1].chat.size(), 0u);
  EXPECT_EQ(server.log.countStartingWith("Sending "), sending);
}

TEST(Tick, ReportedMarksChooseTheLinesSent) {
  TestServer server(manualTicks(true));
  auto eli = caughtUp(server, "eli");
  ASSERT_TRUE(eli.client);
  say(server, eli, "l", 1, 3);
  auto first = tickAndRead(server, {&eli});
  ASSERT_EQ(chatContents(first[0]), (std::vector<std::string>{"l1", "l2", "l3"}));
  const int64_t l1 = first[0].chat_messages(0).timestamp();
  const int64_t l3 = first[0].chat_messages(2).timestamp();
  const int64_t farAhead = l3 + 1'000'000'000'000;

  struct Step {
    const char* name;
    int64_t report;                     // last_seen_message_timestamp of a batch
    std::vector<std::string> say;       // chat lines of the same batch
    int64_t wall;                       // the clock for those lines; 0 leaves it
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
  std::vector<std::unique_ptr<client::Client>> players;
  std::vector<client::Client*> everyone;
  for (int i = 0; i < 7; ++i) {
    players.push_back(server.joinClient(fmt::format("p{}", i)));
    ASSERT_TRUE(players.back());
    everyone.push_back(players.back().get());
  }
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) all.push_back(fmt::format("p{} connected", i));
  auto snap = server.ctx().registry.snapshotRegistry();
  tick.send(snap, frames);
  for (auto& p : players) {
    SCOPED_TRACE(p->playerID());
    auto got = nextSnapshot(*p);
    ASSERT_TRUE(got);
    EXPECT_EQ(chatContents(*got), all);
  }
  // Their marks are the newest line now: the server sends no line (which
  // the library would drop as seen) and logs none.
  auto sending = server.log.countStartingWith("Sending ");
  for (const auto& s : tickAndPoll(server, everyone)) EXPECT_EQ(s.chat.size(), 0u);
  EXPECT_EQ(server.log.countStartingWith("Sending "), sending);
}

// More lines in one tick than the log keeps: every client that was up to
// date gets them all; one that reports an old mark, at most the newest
// hundred; a newcomer the newest five. Afterwards the log keeps a hundred.
TEST(Tick, EveryLineOfATickReachesEveryClientThatWasUpToDate) {
  TestServer server(manualTicks());
  constexpr int kTalkers = 40;  // three lines each: 120 in one tick
  std::vector<TestServer::Joined> talkers;
  for (int i = 0; i < kTalkers; ++i) {
    talkers.push_back(server.join(fmt::format("t{}", i)));
    ASSERT_TRUE(talkers.back().client);
  }
  auto fay = server.join("fay");
  ASSERT_TRUE(fay.client);
  std::vector<TestServer::Joined*> everyone;
  for (auto& t : talkers) everyone.push_back(&t);
  everyone.push_back(&fay);
  auto first = tickAndRead(server, everyone);  // the catch-up sets every mark
  ASSERT_FALSE(first.back().chat_messages().empty());

  // Every talker says three lines (a tick applies players in no set order).
  auto talk = [&](std::string_view round) {
    std::vector<std::string> said;
    for (auto& t : talkers) {
      std::vector<actions::Action> lines;
      for (int line = 1; line <= 3; ++line) {
        said.push_back(fmt::format("{} {} {}", round, t.id, line));
        lines.push_back(build::chat(said.back()));
      }
      EXPECT_TRUE(t.client->send(build::batch(t.id, lines)));
      server.sync(*t.client, t.id);
    }
    std::sort(said.begin(), said.end());
    return said;
  };
  auto sorted = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };

  auto said = talk("one");
  auto snaps = tickAndRead(server, everyone);
  for (size_t i = 0; i < everyone.size(); ++i) {
    SCOPED_TRACE(everyone[i]->id);
    EXPECT_EQ(sorted(chatContents(snaps[i])), said);
  }
  EXPECT_TRUE(server.log.has(fmt::format("Sending 120 new messages to player {}", fay.id)));
  auto kept = server.chatLog();
  auto fayGot = chatContents(snaps.back());
  ASSERT_EQ(fayGot.size(), 120u);
  EXPECT_EQ(kept, std::vector<std::string>(fayGot.end() - 100, fayGot.end()))
      << "the log keeps the newest 100";

  // fay goes back to her first line, and a newcomer arrives.
  ASSERT_TRUE(fay.client->send(build::batch(fay.id, {}, first.back().chat_messages(0).timestamp())));
  server.sync(*fay.client, fay.id);
  auto gil = server.join("gil");
  ASSERT_TRUE(gil.client);
  said = talk("two");
  said.push_back("gil connected");
  std::sort(said.begin(), said.end());
  snaps = tickAndRead(server, everyone);
  for (size_t i = 0; i < talkers.size(); ++i) {
    SCOPED_TRACE(talkers[i].id);
    EXPECT_EQ(sorted(chatContents(snaps[i])), said);
  }
  kept = server.chatLog();
  EXPECT_EQ(chatContents(snaps.back()), kept) << "fay gets the newest hundred";
  auto gilGot = gil.client->nextSnapshot();
  ASSERT_TRUE(gilGot);
  EXPECT_EQ(chatContents(*gilGot), std::vector<std::string>(kept.end() - 5, kept.end()));
  EXPECT_EQ(server.stdoutLines().size(), 240u);
}

// A frame that fails is logged in the order of events: the lines it was to
// carry, then its failure.
TEST(Tick, AFramesLinesAreLoggedBeforeItsFailure) {
  TestServer server(manualTicks());
  auto ann = caughtUp(server, "ann");
  auto bob = caughtUp(server, "bob");
  ASSERT_TRUE(ann.client && bob.client);
  say(server, ann, "x", 1, 1);
  auto& tick = server.server().tick();
  auto snap = server.ctx().registry.snapshotRegistry();
  tick.applyActions(snap);
  TickFrames frames = tick.prepareFrames(snap);
  // bob leaves before the frames go out: his connection is closed by then.
  bob.client->shutdownWrite();
  ASSERT_TRUE(server.log.waitFor(fmt::format("Player {} (bob) disconnected", bob.id)));
  ASSERT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", 1));
  tick.send(snap, frames);

  auto sending = server.log.indexOf(fmt::format("Sending 2 new messages to player {}", bob.id));
  auto failed = server.log.indexOf(
      fmt::format("Failed to send update to player {}: use of closed network connection", bob.id));
  ASSERT_TRUE(sending && failed);
  EXPECT_LT(*sending, *failed);
  EXPECT_TRUE(server.log.has(fmt::format("Sending 2 new messages to player {}", ann.id)));
}

TEST(Tick, SnapshotBytesAreThePlainEncodingOfTheWholeMessage) {
  TestServer server(manualTicks(true));
  server.wall = -7'000'000'000;  // a negative tick number: ten varint bytes
  std::vector<TestServer::Joined> players;
  for (const char* name : {"g", "Zoë 🌲", "a-long-name-of-32-bytes-exactly!"}) {
    players.push_back(server.join(name));
    ASSERT_TRUE(players.back().client);
  }
  ASSERT_TRUE(players[0].client->send(
      build::batch(players[0].id, {build::move(-1, -2147483647), build::chat(""), build::chat("¿qué? ✓"),
                                   build::chat(std::string(1000, 'w'))})));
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
