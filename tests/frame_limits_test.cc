// What a client's frames may hold of the server: a first frame of a few KiB,
// a frame begun after login that must be finished in time, all partly
// received frames within one budget, and a logged-in connection's input
// within its bytes a second. TCP clients are raw sockets; WebSocket ones
// speak frames as a browser would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/wire/framing.h"
#include "testing/test_server.h"
#include "testing/ws_client.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kBinary = 0x2;

// A registration whose encoding is exactly size bytes, its password padded.
std::string registrationOfSize(const std::string& name, size_t size) {
  std::string password(size, 'p');
  std::string bytes;
  do {
    password.pop_back();
    bytes = build::auth(build::registration(name, password)).SerializeAsString();
  } while (bytes.size() > size);
  return bytes;
}

ServerOptions webOptions(ServerOptions options = manualTicks()) {
  options.web = true;
  return options;
}

TEST(FirstFrame, OneLongerThanTheLimitIsRefusedAsTooLargeOnEitherTransport) {
  const std::string tooLong = registrationOfSize("long", kMaxAuthFrame + 1);
  ASSERT_EQ(tooLong.size(), kMaxAuthFrame + 1);
  const std::string refused =
      fmt::format("Failed to read auth message length: frame length {} exceeds the limit of {} bytes",
                  kMaxAuthFrame + 1, kMaxAuthFrame);
  TestServer server(webOptions());
  {
    SCOPED_TRACE("tcp");
    auto client = server.connect(server.freshSource());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendFrame(tooLong));
    EXPECT_TRUE(client->waitForClose());
    EXPECT_TRUE(server.log.waitForCount(refused, 1));
  }
  struct Case {
    const char* name;
    size_t fragment;  // 0: one frame
  };
  for (const Case& c : {Case{"websocket, announced", 0}, Case{"websocket, found across fragments", 1500}}) {
    SCOPED_TRACE(c.name);
    const size_t before = server.log.count(refused);
    auto client = WsClient::connect(server.webPort(), {server.freshSource()});
    ASSERT_TRUE(client);
    (void)client->sendBinary(tooLong, c.fragment);  // the server may close before it has read it all
    EXPECT_EQ(client->waitForCloseFrame(), 1009);
    EXPECT_TRUE(server.log.waitForCount(refused, before + 1));
  }
  // A first frame of exactly the limit, a long password in it, logs in.
  auto client = server.connect(server.freshSource());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendFrame(registrationOfSize("fits", kMaxAuthFrame)));
  auto welcome = client->readMessage();
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->auth_success()) << welcome->error_message();
}

constexpr auto kDeadline = std::chrono::milliseconds(400);

ServerOptions withFrameDeadline() {
  ServerOptions options = webOptions();
  options.frameDeadline = kDeadline;
  return options;
}

// Between frames a player may idle as long as it likes; a frame begun must be
// whole within the deadline of its first byte, on either transport, and
// bytes that keep trickling in do not extend it.
TEST(FrameDeadline, AFrameBegunMustBeWholeInTimeWhileIdlingBetweenFramesIsFree) {
  TestServer server(withFrameDeadline());
  const std::string move = build::frame(build::batch(1, {build::move(1, 2)}));
  struct Case {
    const char* name;
    bool ws;
    std::string sent;  // after idling past the deadline, then trickled
    const char* step;  // the read-failure line's step
  };
  const std::vector<Case> cases = {
      {"tcp, part of the length", false, move.substr(0, 2),
       "Error reading message length from player {}: {}"},
      {"tcp, the length and part of the payload", false, move.substr(0, move.size() - 1),
       "Error reading message from player {}: {}"},
      {"websocket, one fragment of two", true, "", "Error reading message from player {}: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("idler{}", &c - cases.data());
    std::unique_ptr<TestClient> tcp;
    std::unique_ptr<WsClient> ws;
    int32_t id = 0;
    if (c.ws) {
      ws = WsClient::connect(server.webPort(), {server.freshSource()});
      ASSERT_TRUE(ws);
      auto welcome = ws->authenticate(build::registration(name, "pw"));
      ASSERT_TRUE(welcome && welcome->auth_success());
      id = welcome->player_id();
    } else {
      auto joined = server.join(name);
      ASSERT_TRUE(joined.client);
      tcp = std::move(joined.client);
      id = joined.id;
    }
    std::this_thread::sleep_for(2 * kDeadline);
    EXPECT_FALSE(server.log.has(fmt::format(fmt::runtime(c.step), id, kReadTimedOut)))
        << "an idle player was dropped";
    const auto began = Clock::now();
    if (c.ws) {
      ASSERT_TRUE(ws->sendFrame(kBinary, build::batch(id, {}).SerializeAsString(), /*fin=*/false));
    } else {
      // A byte every 50 ms: the whole would take longer than the deadline
      // (the server may close before the last ones).
      for (char b : c.sent) {
        if (!tcp->sendRaw(std::string_view(&b, 1)) || Clock::now() - began > 2 * kDeadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(server.log.waitFor(fmt::format(fmt::runtime(c.step), id, kReadTimedOut)));
    const auto took = Clock::now() - began;
    EXPECT_GE(took, kDeadline - std::chrono::milliseconds(60));  // the first byte came a little after began
    EXPECT_LT(took, 5 * kDeadline);
    EXPECT_TRUE(server.log.waitFor(fmt::format("Player {} ({}) disconnected", id, name)));
  }
}

// Restores the process's budget of partly received frames.
class ArrivingBudget {
 public:
  explicit ArrivingBudget(size_t bytes) { setArrivingPayloadBudget(bytes); }
  ~ArrivingBudget() { setArrivingPayloadBudget(kArrivingPayloadBudget); }
};

// When the partly received frames of all connections pass their budget, the
// one holding the most is closed with a line saying so; the others go on.
TEST(ArrivingFrames, PastTheirBudgetTheConnectionHoldingTheMostIsClosed) {
  constexpr size_t kBudget = 300 * 1024;
  ArrivingBudget budget(kBudget);
  TestServer server(manualTicks());
  auto big = server.join("big");
  auto small = server.join("small");
  ASSERT_TRUE(big.client && small.client);
  // big: 200 KiB of a 1 MiB frame, which takes a buffer of 256 KiB.
  ASSERT_TRUE(big.client->sendRaw(std::string("\x00\x10\x00\x00", 4) + std::string(200 * 1024, 'x')));
  ASSERT_TRUE(eventually([] { return arrivingPayloads().bytes >= 256 * 1024; }));
  EXPECT_FALSE(big.client->waitForClose(std::chrono::milliseconds(100)));
  // small: 60 KiB of a batch of moves, which takes the total past the budget.
  std::vector<actions::Action> moves(20000, build::move(5, 6));
  const std::string batch = build::frame(build::batch(small.id, moves));
  ASSERT_GT(batch.size(), 100u * 1024);
  ASSERT_TRUE(small.client->sendRaw(batch.substr(0, 60 * 1024)));
  EXPECT_TRUE(big.client->waitForClose());
  ASSERT_TRUE(server.log.waitForPrefix("Closing connection from "));
  const std::string line = *server.log.startingWith("Closing connection from ");
  EXPECT_NE(line.find(fmt::format("(player {}): its partly received frame holds ", big.id)),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(fmt::format(" bytes, the most while partly received frames exceed {} bytes", kBudget)),
            std::string::npos)
      << line;
  EXPECT_EQ(server.server().metrics().read().closedOverArrivingBudget, 1u);
  // The other frame is read whole and its moves applied.
  ASSERT_TRUE(small.client->sendRaw(batch.substr(60 * 1024)));
  server.sync(*small.client, small.id);
  server.tickNow();
  EXPECT_TRUE(small.client->waitForSnapshot([&](const auto& m) { return showsAt(m, small.id, 5, 6); }));
}

// A logged-in client that sends far more than any game client does: its
// frames are dropped unread and counted, it is read no faster than its
// budget, and once it has stayed past the budget for a while it is closed,
// on either transport. A player beside it plays on.
TEST(InputBudget, AFlooderIsReadAtItsBudgetItsFramesDroppedThenClosed) {
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "websocket, in fragments of 64 KiB" : "tcp");
    ServerOptions options = webOptions();
    options.tick = std::chrono::milliseconds(100);
    TestServer server(options);
    std::unique_ptr<TestClient> tcp;
    std::unique_ptr<WsClient> wsClient;
    int32_t id = 0;
    if (ws) {
      wsClient = WsClient::connect(server.webPort(), {server.freshSource()});
      ASSERT_TRUE(wsClient);
      auto welcome =
          wsClient->authenticate(build::registration("flooder", TestServer::passwordFor("flooder")));
      ASSERT_TRUE(welcome && welcome->auth_success());
      id = welcome->player_id();
    } else {
      auto joined = server.join("flooder");
      ASSERT_TRUE(joined.client);
      tcp = std::move(joined.client);
      id = joined.id;
    }
    auto player = server.join("player");
    ASSERT_TRUE(player.client);
    // Batches of 200 KiB of moves, written as fast as the socket takes them:
    // the first fits the burst and is played, the rest move elsewhere.
    auto batchOf = [&](int32_t at) {
      return build::batch(id, std::vector<actions::Action>(35000, build::move(at, at))).SerializeAsString();
    };
    const std::string first = batchOf(7), rest = batchOf(8);
    ASSERT_GT(rest.size(), 200u * 1024);
    auto sendOne = [&](const std::string& payload) {
      return ws ? wsClient->sendBinary(payload, 64 * 1024) : tcp->sendRaw(build::frame(payload));
    };
    const auto began = Clock::now();
    std::thread flood([&] {
      if (!sendOne(first)) return;
      while (Clock::now() - began < 20s && sendOne(rest)) {
      }
    });
    const std::string closing =
        fmt::format("(player {}): it sent more than its input budget of {} KiB/s (burst {} KiB) for {}s", id,
                    kInputBytesPerSecond / 1024, kInputBurstBytes / 1024, kOverInputBudgetFor.count());
    // Meanwhile the other player's moves go through every tick.
    for (int32_t x = 1; x <= 10; ++x) {
      ASSERT_TRUE(player.client->send(build::batch(player.id, {build::move(x, 1)})));
      ASSERT_TRUE(player.client->waitForSnapshot([&](const auto& m) { return showsAt(m, player.id, x, 1); }));
    }
    ASSERT_TRUE(server.log.waitUntil(
        [&](const std::vector<std::string>& lines) {
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(closing) != std::string::npos; });
        },
        15s));
    const auto closedAfter = Clock::now() - began;
    flood.join();  // its writes fail once the server has closed
    EXPECT_GE(closedAfter, kOverInputBudgetFor);
    EXPECT_LT(closedAfter, kOverInputBudgetFor + 5s);
    const auto figures = server.server().metrics().read();
    EXPECT_GE(figures.inputDroppedMessages, 1u);
    // Counted as announced: a frame's length, or a message's first fragment's.
    EXPECT_EQ(figures.inputDroppedBytes % (ws ? 64 * 1024 : rest.size()), 0u);
    EXPECT_EQ(figures.closedOverInputBudget, 1u);
    // The dropped batches were never played: the flooder was saved where the
    // first one left it.
    ASSERT_TRUE(server.log.waitFor(fmt::format("Player {} (flooder) disconnected", id)));
    auto saved = server.ctx().store.LoadPlayerState(id);
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(saved->x, 7);
    EXPECT_EQ(saved->y, 7);
    EXPECT_TRUE(player.client->waitForSnapshot([&](const auto& m) { return showsAt(m, player.id, 10, 1); }));
  }
}

}  // namespace
}  // namespace fernwick::test
