// What one client can take from the server before it has logged in: memory
// for the frames it announces, and a thread only until the handshake deadline.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "server/wire/framing.h"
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
  TestServer server(options);
  const size_t before = residentBytes();

  std::vector<std::unique_ptr<TestClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(server.connect());
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(clients.back()->sendRaw(kHalfFrame));
  }
  ASSERT_TRUE(eventually([] { return arrivingPayloads().frames == kClients; }))
      << arrivingPayloads().frames << " of " << kClients << " sessions are reading a payload";
  const ArrivingPayloads arriving = arrivingPayloads();
  EXPECT_LE(arriving.bytes, kClients * kPayloadFirstStep);
  // Sessions cost their threads' stacks too; a buffer of the announced size
  // would add 200 MiB.
  const size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_LT(grown, size_t{64} << 20) << "resident memory grew by " << (grown >> 20) << " MiB";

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
  auto joined = server.join("idle");
  ASSERT_TRUE(joined.client);
  std::this_thread::sleep_for(3 * kDeadline);
  ASSERT_TRUE(joined.client->send(build::batch(joined.id, {build::move(8, 9)})));
  server.sync(*joined.client, joined.id);
  server.tickNow();
  auto snap = joined.client->nextSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(showsAt(*snap, joined.id, 8, 9));
  EXPECT_EQ(server.log.countStartingWith("No complete auth message"), 0u);
}

}  // namespace
}  // namespace fernwick::test
