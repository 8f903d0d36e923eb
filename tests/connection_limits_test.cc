// What one client can take from the server before it has logged in: memory
// only for the bytes it sent, a thread only until the handshake deadline, and
// descriptors only up to the cap, never those the store needs. Clients that
// never log in are raw sockets; the players are library clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "server/game/metrics.h"
#include "server/limits.h"
#include "server/wire/framing.h"
#include "testing/builders.h"
#include "testing/fd.h"
#include "testing/test_server.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A length of 1 MiB and one byte of its payload: five bytes that announce a
// mebibyte.
const std::string kHalfFrame = std::string("\x00\x10\x00\x00", 4) + "x";

TEST(HalfFrames, MemoryFollowsTheBytesReceivedNotTheLengthsAnnounced) {
  constexpr size_t kClients = 200;  // announcing 200 MiB in all
  ServerOptions options = manualTicks();
  options.handshakeDeadline = std::chrono::minutes(5);  // not what this test is about
  // First frames are small by default; the buffer follows the bytes at any limit.
  options.maxAuthFrame = kMaxClientFrame;
  TestServer server(options);
  const size_t before = residentBytes();

  // From many addresses, as many clients would come: one address may not
  // hold so many connections before they log in.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(server.connect(server.freshSource()));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(clients.back()->sendRaw(kHalfFrame));
  }
  ASSERT_TRUE(eventually([] { return arrivingPayloads().frames == kClients; }))
      << arrivingPayloads().frames << " of " << kClients << " sessions are reading a payload";
  const ArrivingPayloads arriving = arrivingPayloads();
  EXPECT_LE(arriving.bytes, kClients * kPayloadFirstStep);
  // Sessions cost their threads' stacks too (a few MiB here, some 30 under
  // AddressSanitizer); a buffer of the announced size would add 200 MiB.
  const size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_LT(grown, size_t{100} << 20) << "resident memory grew by " << (grown >> 20) << " MiB";

  // Such a frame is still read whole once the rest comes: all "x", a batch
  // of unknown fields and no action.
  ASSERT_TRUE(clients.back()->sendRaw(std::string(kMaxClientFrame - 1, 'x')));
  EXPECT_TRUE(clients.back()->waitForClose());
  EXPECT_TRUE(server.log.waitFor("No auth action received"));
}

// ---------------------------------------------------------------------------
// The handshake deadline.

constexpr auto kDeadline = 400ms;

ServerOptions withDeadline() {
  ServerOptions options = manualTicks();
  options.handshakeDeadline = kDeadline;
  return options;
}

TEST(HandshakeDeadline, AFirstFrameNotWholeInTimeEndsTheSessionWithoutAReply) {
  const std::string registration = build::frame(build::auth(build::registration("late", "pw")));
  struct Case {
    const char* name;
    std::string sent;  // at once, after connecting
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"part of the length", registration.substr(0, 2)},
      {"the length and part of the payload", registration.substr(0, 7)},
      {"all but the last byte", registration.substr(0, registration.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(withDeadline());
    const auto connecting = Clock::now();  // the server's accept comes after
    auto client = server.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendRaw(c.sent));
    std::string payload;
    EXPECT_EQ(client->readFrame(payload), TestClient::Read::kEof);
    EXPECT_GE(Clock::now() - connecting, kDeadline);
    ASSERT_TRUE(server.log.waitFor("Connection closed and cleanup complete"));
    EXPECT_EQ(server.log.all(), (std::vector<std::string>{"No complete auth message received within 400ms",
                                                          "Connection closed and cleanup complete"}));
  }
}

TEST(HandshakeDeadline, TricklingTheFirstFrameDoesNotExtendIt) {
  TestServer server(withDeadline());
  auto client = server.connect();
  ASSERT_TRUE(client);
  // One byte every 50 ms: the whole frame would take over a second.
  const std::string registration = build::frame(build::auth(build::registration("slow", "pw")));
  ASSERT_GT(registration.size() * 50ms, 2 * kDeadline);
  std::thread trickle([&] {
    for (char byte : registration) {
      if (!writeAll(client->fd(), std::string_view(&byte, 1))) return;  // closed by the server
      std::this_thread::sleep_for(50ms);
    }
  });
  std::string payload;
  auto outcome = client->readFrame(payload);
  trickle.join();
  EXPECT_EQ(outcome, TestClient::Read::kEof) << "the frame was served after all";
  EXPECT_TRUE(server.log.waitFor("No complete auth message received within 400ms"));
  EXPECT_EQ(server.log.countContaining("authenticated"), 0u);
}

TEST(HandshakeDeadline, ALoggedInPlayerMayStayIdleLongAfterIt) {
  TestServer server(withDeadline());
  auto idle = server.joinClient("idle");
  ASSERT_TRUE(idle);
  std::this_thread::sleep_for(3 * kDeadline);
  ASSERT_TRUE(idle->move(8, 9).ok());
  auto snap = server.tickUntilApplied(*idle);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(showsAt(*snap, idle->playerID(), 8, 9));
  EXPECT_EQ(server.log.countStartingWith("No complete auth message"), 0u);
}

// ---------------------------------------------------------------------------
// The connection cap.

// The refusal lines so far, and the connections they count.
struct Refusals {
  size_t lines = 0;
  size_t connections = 0;
};

Refusals refusals(const TestServer& server, size_t cap) {
  const std::regex line(fmt::format("Connection limit of {} reached: refused (\\d+) new connections", cap));
  Refusals seen;
  for (const auto& text : server.log.all()) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      ++seen.lines;
      seen.connections += std::stoul(m[1]);
    }
  }
  return seen;
}

TEST(ConnectionCap, PastItNewConnectionsAreClosedAtOnceAndCountedOncePerSecond) {
  ServerOptions options = manualTicks();
  options.maxConnections = 3;
  // The cap alone: here connections not logged in could take only two
  // places of three.
  options.limitPreLogin = false;
  TestServer server(options);
  // One player, and two connections that have not logged in yet: they count.
  auto player = server.joinClient("first");
  ASSERT_TRUE(player);
  auto silent1 = server.connect();
  auto silent2 = server.connect();
  ASSERT_TRUE(eventually([&] { return server.server().connections().open() == 3; }));

  constexpr size_t kRefused = 6;
  for (size_t i = 0; i < kRefused; ++i) {
    auto refused = server.connect();
    ASSERT_TRUE(refused);
    // Closed at once, not after the handshake deadline (10 s here).
    EXPECT_TRUE(refused->waitForClose(Millis(5000)));
  }
  // The first refusal is logged at once, the rest as one count a second later.
  ASSERT_TRUE(eventually([&] { return refusals(server, 3).connections == kRefused; }, Millis(5000)));
  Refusals seen = refusals(server, 3);
  EXPECT_GE(seen.lines, 1u);
  EXPECT_LE(seen.lines, 2u);

  // The player was not disturbed.
  server.tickNow();
  EXPECT_TRUE(nextSnapshot(*player));

  // A connection that ends gives its place back.
  ASSERT_TRUE(player->disconnect().ok());
  ASSERT_TRUE(eventually([&] { return server.server().connections().open() == 2; }));
  EXPECT_TRUE(server.logInClient("first"));
  EXPECT_EQ(refusals(server, 3).connections, kRefused);
}

// Another process that opens n connections to a loopback port and holds them
// until it is killed, so that only the server's ends count in this process's
// descriptor table.
class ConnectionHolder {
 public:
  ConnectionHolder(uint16_t port, size_t n) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls from here on: this is a copy of a threaded process.
      dup2(ready[1], 3);
      close_range(4, ~0U, 0);
      rlimit plenty{n + 64, n + 64};
      setrlimit(RLIMIT_NOFILE, &plenty);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      for (size_t i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
      }
      char done = 'y';
      (void)!write(3, &done, 1);
      for (;;) pause();
    }
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char done = 0;
    ready_ = poll(&wait, 1, static_cast<int>(kPatience.count())) == 1 && read(ready[0], &done, 1) == 1;
    close(ready[0]);
  }
  ~ConnectionHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Clients that would fill the descriptor table leave the store its reserve:
// a player who leaves then still has the position saved.
TEST(ConnectionCap, FromTheOpenFileLimitItKeepsTheStoresDescriptors) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Small, so that a table full of clients comes quickly; enough for the
  // whole reserve (below twice that, the cap would be half the limit).
  low.rlim_cur = 2 * kDescriptorReserve + 64;
  ASSERT_LT(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    // The cap alone: connections not logged in could fill only half of it.
    ServerOptions options = manualTicks();
    options.limitPreLogin = false;
    TestServer server(options);
    const size_t cap = server.server().connections().cap();
    EXPECT_EQ(cap, low.rlim_cur - kDescriptorReserve);
    auto ada = server.joinClient("ada");
    ASSERT_TRUE(ada);
    ASSERT_TRUE(ada->move(3, 4).ok());
    ASSERT_TRUE(server.tickUntilApplied(*ada));

    // As many connections again as the whole table holds.
    ConnectionHolder holder(server.port(), low.rlim_cur);
    ASSERT_TRUE(holder.ready());
    ASSERT_TRUE(eventually([&] { return refusals(server, cap).connections > 0; }));
    EXPECT_EQ(server.server().connections().open(), cap);

    ASSERT_TRUE(ada->disconnect().ok());
    ASSERT_TRUE(server.log.waitFor("Player 1 (ada) disconnected"));
    EXPECT_EQ(server.log.countStartingWith("Error saving state"), 0u);
    EXPECT_EQ(server.log.countStartingWith("Failed to accept connection"), 0u);
    EXPECT_EQ(server.stored(ada->playerID()), (db::Position{3, 4}));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// ---------------------------------------------------------------------------
// Connections not logged in: a few per address, half the cap in all.

size_t refusedFor(TestServer& server, Metrics::Refusal why) {
  return server.server().metrics().read().connectionsRefused[static_cast<size_t>(why)];
}

TEST(PreLoginLimit, OneAddressHoldsItsFewPlacesOnBothPortsUntilItsConnectionsLogIn) {
  ServerOptions options = manualTicks();
  options.web = true;
  options.handshakeDeadline = std::chrono::minutes(5);  // not what this test is about
  TestServer server(options);
  const std::string source = "127.0.0.7";
  // Both ports count against the one address: most on the game port, the
  // last over HTTP before any request.
  std::vector<std::unique_ptr<TestClient>> held;
  for (size_t i = 0; i + 1 < kMaxPreLoginPerAddress; ++i) held.push_back(server.connect(source));
  held.push_back(TestClient::connect("127.0.0.1", server.webPort(), ClientOptions{source, 0}));
  ASSERT_TRUE(
      eventually([&] { return server.server().preLogin().heldBy(source) == kMaxPreLoginPerAddress; }));

  // One more, on either port, is closed at once; counted and logged.
  for (uint16_t port : {server.port(), server.webPort()}) {
    auto refused = TestClient::connect("127.0.0.1", port, ClientOptions{source, 0});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->waitForClose(Millis(5000))) << port;
  }
  EXPECT_TRUE(eventually([&] { return refusedFor(server, Metrics::Refusal::kAddress) == 2; }));
  EXPECT_TRUE(server.log.waitUntil([&](const std::vector<std::string>& lines) {
    size_t refused = 0;
    const std::regex line(
        fmt::format("Limit of {} connections not logged in per address reached: refused "
                    "([0-9]+) new connections, the last from 127\\.0\\.0\\.7",
                    kMaxPreLoginPerAddress));
    for (const auto& text : lines) {
      std::smatch m;
      if (std::regex_match(text, m, line)) refused += std::stoul(m[1]);
    }
    return refused == 2;
  }));
  // Another address is not held up.
  EXPECT_TRUE(server.joinClient("other", {.bindAddress = "127.0.0.8"}));

  // A connection that logs in gives its place back: the address may open
  // another, which logs in too.
  auto welcome = held.front()->authenticate(build::registration("ada", TestServer::passwordFor("ada")));
  ASSERT_TRUE(welcome && welcome->auth_success());
  EXPECT_EQ(server.server().preLogin().heldBy(source), kMaxPreLoginPerAddress - 1);
  auto next = server.connect(source);
  ASSERT_TRUE(next);
  welcome = next->authenticate(build::registration("bea", TestServer::passwordFor("bea")));
  ASSERT_TRUE(welcome && welcome->auth_success());
  // So does one that ends before it logs in.
  held.back().reset();
  ASSERT_TRUE(
      eventually([&] { return server.server().preLogin().heldBy(source) == kMaxPreLoginPerAddress - 2; }));
  held.clear();
  EXPECT_TRUE(eventually([&] { return server.server().preLogin().held() == 0; }));
  EXPECT_EQ(refusedFor(server, Metrics::Refusal::kCap), 0u);
  EXPECT_EQ(refusedFor(server, Metrics::Refusal::kPreLogin), 0u);
  EXPECT_EQ(server.server().metrics().read().lastMinute.connectionsRefused, 2u);
}

TEST(PreLoginLimit, ConnectionsNotLoggedInHoldAtMostHalfTheCapLoggedInPlayersTheRest) {
  ServerOptions options = manualTicks();
  options.maxConnections = 8;
  options.handshakeDeadline = std::chrono::minutes(5);
  TestServer server(options);
  ASSERT_EQ(server.server().preLogin().share(), 4u);
  auto ann = server.joinClient("ann");
  auto bob = server.joinClient("bob");
  ASSERT_TRUE(ann && bob);
  // Four strangers, each from an address of its own, hold the share.
  std::vector<std::unique_ptr<TestClient>> strangers;
  for (int i = 0; i < 4; ++i) strangers.push_back(server.connect(server.freshSource()));
  ASSERT_TRUE(eventually([&] { return server.server().preLogin().held() == 4; }));
  // A fifth, from yet another address, is refused though the cap has room.
  auto fifth = server.connect(server.freshSource());
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(fifth->waitForClose(Millis(5000)));
  EXPECT_TRUE(eventually([&] { return server.server().connections().open() == 6; }));
  EXPECT_TRUE(eventually([&] { return refusedFor(server, Metrics::Refusal::kPreLogin) == 1; }));
  EXPECT_TRUE(server.log.waitFor("Limit of 4 connections not logged in reached: refused 1 new connections"));
  // The players online are not disturbed.
  server.tickNow();
  EXPECT_TRUE(nextSnapshot(*ann));
  EXPECT_TRUE(nextSnapshot(*bob));
  // A stranger that leaves makes room for a login.
  strangers.pop_back();
  ASSERT_TRUE(eventually([&] { return server.server().preLogin().held() == 3; }));
  EXPECT_TRUE(server.joinClient("cy"));
}

// ---------------------------------------------------------------------------
// The log lines of connections that never log in.

TEST(PreLoginLog, AFloodOfConnectionsThatNeverLogInIsCountedNotWrittenLineByLine) {
  TestServer server(manualTicks());
  // Each connection that closes at once writes two lines.
  constexpr size_t kFlood = 300;
  constexpr size_t kLines = 2 * kFlood;
  auto ann = server.joinClient("ann");
  ASSERT_TRUE(ann);
  for (size_t i = 0; i < kFlood; ++i) {
    auto client = server.connect(fmt::format("127.0.{}.{}", 200 + i / 200, 1 + i % 200));
    ASSERT_TRUE(client);
    client->close();
  }
  // A player's own lines, in the midst of it, are all written.
  ASSERT_TRUE(ann->disconnect().ok());
  ASSERT_TRUE(server.log.waitFor("Player 1 (ann) disconnected"));

  // Every line is written or counted, none lost: far more counted than
  // written, since a flood of 600 lines comes well within a few seconds.
  const std::regex more("\\.\\.\\. and ([0-9,]+) more like it in the last second");
  struct Seen {
    size_t written = 0, counted = 0, counts = 0;
  };
  auto seen = [&](const std::vector<std::string>& lines) {
    Seen s;
    for (const auto& text : lines) {
      std::smatch m;
      if (text.starts_with("Failed to read auth message length: ") ||
          text == "Connection closed and cleanup complete") {
        ++s.written;
      } else if (std::regex_match(text, m, more)) {
        std::string digits = m[1];
        std::erase(digits, ',');
        s.counted += std::stoul(digits);
        ++s.counts;
      }
    }
    return s;
  };
  // ann's session wrote one "Connection closed" of its own.
  ASSERT_TRUE(server.log.waitUntil([&](const std::vector<std::string>& lines) {
    Seen s = seen(lines);
    return s.written + s.counted == kLines + 1;
  })) << seen(server.log.all()).written
      << " written, " << seen(server.log.all()).counted << " counted";
  Seen s = seen(server.log.all());
  EXPECT_GE(s.counts, 1u);
  EXPECT_LE(s.written, (s.counts + 1) * kPreLoginLogLinesPerSecond + 1);
  for (const char* line : {"Player 1 (ann) authenticated successfully, checking for existing session",
                           "Player 1 (ann) connected successfully", "Player 1 requested disconnect"}) {
    EXPECT_TRUE(server.log.has(line)) << line;
  }
}

}  // namespace
}  // namespace fernwick::test
