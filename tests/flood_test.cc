// A client that floods the server with moves over a real socket: what it
// sends beyond a tick's worth is dropped as it arrives, so the server's
// memory stays bounded and every other client keeps getting its ticks. The
// flooders send raw frames (no client library makes them); the watcher is a
// library client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "testing/test_server.h"
#include "testing/wire_bytes.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

// The memory this process, which runs the server, holds: what is resident,
// or under AddressSanitizer, which keeps freed memory in quarantine, what its
// allocator has handed out.
int64_t memoryInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
#endif
}

// One frame as large as the server takes, of empty MOVEs (two bytes each:
// a move to (0, 0)): about half a million actions.
std::string floodFrame(int32_t id) {
  std::string payload = wire::int32Field(1, id);
  const std::string move = wire::bytesField(2, "");
  while (payload.size() + move.size() <= kMaxClientFrame) payload += move;
  return build::frame(payload);
}

// Each flooding session holds one frame's payload (1 MiB) and at most a
// tick's worth of decoded actions. A decode that made an object of every
// action (some 45 MiB a frame) passes this with three flooders, and a queue
// that kept what came would pass it in a second.
constexpr int64_t kMostGrowth = 48LL << 20;

TEST(Flood, MovesBeyondATicksWorthAreDroppedWithBoundedMemory) {
  ServerOptions options;
  options.tick = std::chrono::milliseconds(50);
  TestServer server(options);
  auto watcher = server.joinClient("watcher");
  ASSERT_TRUE(watcher);
  constexpr int kFlooders = 3;
  std::vector<TestServer::Joined> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(server.join(fmt::format("flood-{}", i)));
    ASSERT_TRUE(flooders.back().client);
  }
  const int64_t before = memoryInUse();
  const auto floodFor = std::chrono::seconds(2);
  const auto end = Clock::now() + floodFor;

  std::atomic<int64_t> framesSent{0};
  std::atomic<int> snapshotsSeen{0};
  std::vector<std::thread> threads;
  for (auto& f : flooders) {
    // Sends on the raw socket, while another thread reads its snapshots (a
    // client that read nothing would be dropped for that instead).
    threads.emplace_back([&, fd = f.client->fd(), frame = floodFrame(f.id)] {
      while (Clock::now() < end) {
        size_t sent = 0;
        while (sent < frame.size()) {
          ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
        ++framesSent;
      }
    });
    threads.emplace_back([&, client = f.client.get()] {
      while (Clock::now() < end + std::chrono::milliseconds(200)) client->nextSnapshot(200ms);
    });
  }
  threads.emplace_back([&] {
    while (Clock::now() < end) {
      if (watcher->nextSnapshot(1000ms).ok()) ++snapshotsSeen;
    }
  });
  int64_t peak = before;
  while (Clock::now() < end) {
    peak = std::max(peak, memoryInUse());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : threads) t.join();
  peak = std::max(peak, memoryInUse());

  std::cout << "flood: " << framesSent.load() << " MiB sent in " << floodFor.count() << " s, memory in use "
            << (before >> 20) << " MiB before, " << (peak >> 20) << " MiB at the most\n";
  EXPECT_GE(framesSent.load(), kFlooders * 3) << "the flood never got going";
  EXPECT_LT(peak - before, kMostGrowth);
  // The others kept their ticks: at least half of those due.
  EXPECT_GE(snapshotsSeen.load(), 20);
  for (auto& f : flooders) {
    SCOPED_TRACE(f.id);
    auto dropped = server.log.countStartingWith("Dropped ");
    EXPECT_GT(
        server.log.countContaining(fmt::format(" actions from player {}: more than 100 in one tick", f.id)),
        0u);
    EXPECT_GT(dropped, 0u);
    EXPECT_FALSE(server.log.startingWith(fmt::format("Failed to send update to player {}: ", f.id)));
  }
}

}  // namespace
}  // namespace fernwick::test
