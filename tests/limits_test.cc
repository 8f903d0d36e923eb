// What one client can take from the server before it has logged in: memory
// for the frames it announces.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "server/wire/framing.h"
#include "testing/test_server.h"

namespace fernwick::test {
namespace {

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
  TestServer server(manualTicks());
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

}  // namespace
}  // namespace fernwick::test
