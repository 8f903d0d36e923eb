// The real binary under clients that try to take its memory or its cores:
// many connections sending all they may before login, logged-in clients
// trickling the largest frames, the same under an address-space limit, and
// clients flooding the largest batches, while a bystander plays. Each test
// runs at a small scale by default and at full scale with FERNWICK_DOS_FULL=1,
// printing its figures. The clients stand for many machines: each binds a
// source address of 127.0.x.y before it connects. Needs root (server_process.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "protocol/frame.h"
#include "server/limits.h"
#include "server/net/connection.h"
#include "testing/builders.h"
#include "testing/fd.h"
#include "testing/raw_db.h"
#include "testing/test_client.h"
#include "tests/dos_support.h"
#include "tests/server_process.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The i-th of many source addresses, n clients to each: 127.0.a.b from
// 127.0.base.1 on.
std::string sourceAddress(size_t i, size_t perAddress, int base) {
  const size_t address = i / perAddress;
  return fmt::format("127.0.{}.{}", base + static_cast<int>(address / 250), 1 + address % 250);
}

// A line of /proc/<pid>/status, as a number ("VmRSS" is in KiB).
size_t statusValue(pid_t pid, std::string_view key) {
  for (const auto& line : linesOf(readFile(fmt::format("/proc/{}/status", pid)))) {
    if (line.rfind(std::string(key) + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}
size_t residentMiB(pid_t pid) { return statusValue(pid, "VmRSS") / 1024; }

// The process's CPU time so far, in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Log lines that contain text.
size_t logCount(const ServerProcess& server, std::string_view text) {
  size_t n = 0;
  for (const auto& line : server.logLines()) n += line.find(text) != std::string::npos;
  return n;
}

struct Player {
  std::unique_ptr<TestClient> client;
  int32_t id = 0;
};

// Registers name from source (at most three accounts an address) and reads
// the welcome; unless required, a refusal is no failure of the test.
Player registerFrom(const std::string& source, const std::string& name, bool required = true) {
  Player p;
  p.client = TestClient::connect("127.0.0.1", kPort, ClientOptions{source, 0});
  if (!p.client) return p;
  auto welcome = p.client->authenticate(build::registration(name, "pw"));
  if (!welcome || !welcome->auth_success()) {
    if (required)
      ADD_FAILURE() << "no welcome for " << name << ": " << (welcome ? welcome->error_message() : "no reply");
    p.client.reset();
    return p;
  }
  p.id = welcome->player_id();
  return p;
}

// A player that moves every tick and checks each move in its snapshots, on
// a thread of its own, measuring the gaps between snapshots.
class Bystander {
 public:
  explicit Bystander(Player p) : p_(std::move(p)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Bystander() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int32_t id() const { return p_.id; }
  // The last move sent; the one before it was seen applied.
  int32_t lastSent() const { return lastSent_; }
  int64_t maxGapMillis() const { return maxGap_; }
  int movesLost() const { return lost_; }
  int movesSeen() const { return lastSeen_; }

 private:
  void run() {
    auto last = Clock::now();
    for (int32_t x = 1; !stop_; ++x) {
      lastSent_ = x;
      if (!p_.client->send(build::batch(p_.id, {build::move(x, 3)}))) {
        ++lost_;
        return;
      }
      // A move goes into the next tick or the one after.
      for (int i = 0; i < 4 && !stop_; ++i) {
        auto snap = p_.client->nextSnapshot(milliseconds(5000));
        auto now = Clock::now();
        maxGap_ = std::max<int64_t>(maxGap_, std::chrono::duration_cast<milliseconds>(now - last).count());
        last = now;
        if (!snap) {
          ++lost_;
          return;
        }
        if (showsAt(*snap, p_.id, x, 3)) {
          lastSeen_ = x;
          break;
        }
        if (i == 3) ++lost_;
      }
    }
  }

  Player p_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> lastSeen_{0};
  std::atomic<int32_t> lastSent_{0};
  std::atomic<int64_t> maxGap_{0};
  std::atomic<int> lost_{0};
};

// Connections that send all a first frame may hold, less its last byte, and
// then wait: n of them, 30 from each address.
std::vector<int> openHalfLogins(size_t n, size_t payload) {
  std::vector<int> fds;
  std::string frame(kFrameHeaderSize + payload - 1, 'x');
  frame[0] = static_cast<char>(payload >> 24);
  frame[1] = static_cast<char>(payload >> 16);
  frame[2] = static_cast<char>(payload >> 8);
  frame[3] = static_cast<char>(payload);
  for (size_t i = 0; i < n; ++i) {
    int fd = connectFrom(sourceAddress(i, 30, 1), kPort);
    if (fd < 0) break;
    fcntl(fd, F_SETFL, O_NONBLOCK);  // what the socket takes; the server reads the rest
    (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

size_t firstFramePayload() {
  const char* size = std::getenv("FERNWICK_DOS_FIRST_FRAME");  // what an older build allowed
  return size && *size ? std::strtoull(size, nullptr, 10) : kMaxAuthFrame;
}

TEST(DosMemory, ConnectionsSendingAllTheyMayBeforeLoginAddLittleMemory) {
  ENTER_OWN_NETWORK(ns);
  raiseOpenFileLimit();
  const size_t n = dosFullScale() ? 3000 : 300;
  TempDir cwd;
  ServerProcess server(cwd.path(), false, -1, -1, {}, dosServerBinary());
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
  std::this_thread::sleep_for(milliseconds(500));
  const size_t before = residentMiB(server.pid());
  std::vector<int> fds = openHalfLogins(n, firstFramePayload());
  EXPECT_EQ(fds.size(), n);
  // Every session thread has come to wait for the frame's last byte.
  ASSERT_TRUE(eventually([&] { return statusValue(server.pid(), "Threads") >= n; }, seconds(20)));
  std::this_thread::sleep_for(milliseconds(1000));
  size_t peak = 0;
  for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(milliseconds(200))) {
    peak = std::max(peak, residentMiB(server.pid()));
  }
  const size_t grown = peak - std::min(before, peak);
  std::cout << fmt::format("{} connections, first frames of {} bytes: RSS {} -> {} MiB (+{} MiB)\n", n,
                           firstFramePayload(), before, peak, grown);
  // Some 30 KiB a connection: its thread's stack in use, its reader and the
  // frame; 100 MiB for 3,000. AddressSanitizer's shadow and redzones make it
  // some 170 KiB, still far below a frame of the largest size.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kPerConnectionKiB = 256;
#else
  constexpr size_t kPerConnectionKiB = 34;
#endif
  EXPECT_LE(grown, n * kPerConnectionKiB / 1024 + 8) << "resident memory grew by " << grown << " MiB";
  for (int fd : fds) close(fd);
}

// Logged-in players that each begin a frame of the largest size and trickle
// it in faster than it could ever finish in time.
struct Tricklers {
  std::vector<Player> players;
  std::vector<int> fds;
  std::thread thread;
  std::atomic<bool> stop{false};

  // required: every one must log in; else those the server cannot take
  // (for want of memory for a thread, say) are left out.
  void start(size_t n, bool required = true) {
    for (size_t i = 0; i < n; ++i) {
      Player p = registerFrom(sourceAddress(i, 3, 100), fmt::format("t{}", i), required);
      if (!p.client) {
        if (required) return;
        continue;
      }
      fds.push_back(p.client->fd());
      fcntl(p.client->fd(), F_SETFL, O_NONBLOCK);
      players.push_back(std::move(p));
    }
    thread = std::thread([this] {
      const std::string head("\x00\x10\x00\x00", 4);  // 1 MiB
      const std::string chunk(16 * 1024, 'x');
      std::vector<size_t> sent(fds.size(), 0);
      for (size_t i = 0; i < fds.size(); ++i) (void)send(fds[i], head.data(), head.size(), MSG_NOSIGNAL);
      // 16 KiB ten times a second each: 1 MiB in 6.4 s, short of its last byte.
      while (!stop) {
        for (size_t i = 0; i < fds.size(); ++i) {
          const size_t left = kMaxClientFrame - 1 - sent[i];
          if (left == 0) continue;
          ssize_t w = send(fds[i], chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
          if (w > 0) sent[i] += static_cast<size_t>(w);
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }
  ~Tricklers() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST(DosMemory, TricklingLargestFramesStayWithinTheBudgetAndAreDroppedAtTheirDeadline) {
  ENTER_OWN_NETWORK(ns);
  raiseOpenFileLimit();
  const size_t n = dosFullScale() ? 600 : 40;
  TempDir cwd;
  ServerProcess server(cwd.path(), false, -1, -1, {}, dosServerBinary());
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
  const size_t before = residentMiB(server.pid());
  Tricklers tricklers;
  const auto began = Clock::now();
  tricklers.start(n);
  ASSERT_EQ(tricklers.players.size(), n);
  size_t peak = 0;
  const std::string timedOut = fmt::format(": {}", kReadTimedOut);
  const std::string overBudget = "its partly received frame holds";
  auto ended = [&] { return logCount(server, timedOut) + logCount(server, overBudget); };
  const auto patience = kFrameDeadline + seconds(dosFullScale() ? 30 : 10);
  while (ended() < n && Clock::now() - began < patience) {
    peak = std::max(peak, residentMiB(server.pid()));
    std::this_thread::sleep_for(milliseconds(200));
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  std::cout << fmt::format(
      "{} tricklers: RSS {} -> peak {} MiB; {} dropped at the deadline, {} closed over the budget, all "
      "within "
      "{} ms\n",
      n, before, peak, logCount(server, timedOut), logCount(server, overBudget), took.count());
  tricklers.stop = true;
  std::this_thread::sleep_for(seconds(2));
  std::cout << fmt::format("RSS 2 s after the last of them ended: {} MiB\n", residentMiB(server.pid()));
  EXPECT_EQ(ended(), n);
  EXPECT_LE(peak - std::min(before, peak), (kArrivingPayloadBudget >> 20) + n / 8 + 32);
  const size_t deadlineDrops = logCount(server, timedOut);
  EXPECT_EQ(deadlineDrops, logCount(server, fmt::format("Error reading message from player")));
}

TEST(DosMemory, UnderAnAddressSpaceLimitTheServerNeverAbortsAndABystanderPlaysOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized binary's shadow memory does not live under an address-space limit";
#endif
  ENTER_OWN_NETWORK(ns);
  raiseOpenFileLimit();
  // Each connection's thread reserves its stack (some 260 KiB of address
  // space), and the heap's arenas reserve theirs: 1,000 and 600 leave the
  // frames some 300 MiB of the 1,200.
  const size_t halfLogins = dosFullScale() ? 1000 : 300;
  const size_t tricklers = dosFullScale() ? 600 : 40;
  TempDir cwd;
  ServerProcess server(cwd.path(), false, -1, -1,
                       {"--as=" + std::to_string(size_t{1200} << 20), dosServerBinary()}, "/usr/bin/prlimit");
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
  Bystander bystander(registerFrom("127.0.250.1", "bystander"));
  ASSERT_NE(bystander.id(), 0);
  std::vector<int> fds = openHalfLogins(halfLogins, firstFramePayload());
  size_t joined = 0;
  {
    // Within the limit a thread may fail to start: that connection is
    // refused, and the rest go on.
    Tricklers t;
    t.start(tricklers, false);
    joined = t.players.size();
    std::this_thread::sleep_for(kFrameDeadline + seconds(2));
  }
  const size_t peakMiB = statusValue(server.pid(), "VmPeak") / 1024;
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(seconds(1));
  bystander.stop();
  std::cout << fmt::format(
      "under 1200 MiB of address space (peak {} MiB), {} half logins and {} of {} tricklers in: the "
      "bystander saw {} "
      "moves, lost {}; max gap {} ms; {} frames refused for want of memory, {} closed over the budget\n",
      peakMiB, fds.size(), joined, tricklers, bystander.movesSeen(), bystander.movesLost(),
      bystander.maxGapMillis(), logCount(server, "no memory for its partly received frame"),
      logCount(server, "its partly received frame holds"));
  EXPECT_EQ(bystander.movesLost(), 0);
  EXPECT_GE(bystander.movesSeen(), 10);
  // Still serving, and its stop saves the bystander where it was seen last.
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(seconds(30)), 0) << [&] {
    std::string err = server.err();
    return err.substr(err.size() - std::min<size_t>(err.size(), 3000));
  }();
  auto saved = RawDb(cwd.file("fernwick.db"))
                   .rows(fmt::format("SELECT x FROM player_states WHERE player_id = {}", bystander.id()));
  ASSERT_EQ(saved.size(), 1u);
  const int32_t x = std::stoi(saved[0][0]);
  EXPECT_TRUE(x == bystander.lastSent() || x == bystander.movesSeen()) << x;
}

TEST(DosInput, ClientsFloodingTheLargestBatchesLeaveTheTickOnTime) {
  ENTER_OWN_NETWORK(ns);
  const auto runFor = dosFullScale() ? seconds(20) : seconds(8);
  TempDir cwd;
  ServerProcess server(cwd.path(), false, -1, -1, {}, dosServerBinary());
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
  constexpr int kFlooders = 8;
  for (int i = 0; i < kFlooders; ++i)
    ASSERT_TRUE(registerFrom(sourceAddress(i, 3, 1), fmt::format("f{}", i)).client);
  Bystander bystander(registerFrom("127.0.250.1", "bystander"));
  ASSERT_NE(bystander.id(), 0);
  // A batch of as many moves as the largest frame holds.
  const size_t perMove = build::batch(1, {build::move(5, 5), build::move(5, 5)}).ByteSizeLong() -
                         build::batch(1, {build::move(5, 5)}).ByteSizeLong();
  std::vector<actions::Action> moves((kMaxClientFrame - 16) / perMove, build::move(5, 5));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytesSent{0}, logins{0};
  const double cpuBefore = cpuSeconds(server.pid());
  const auto began = Clock::now();
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back([&, i] {
      // Logs in again whenever the server has had enough of it.
      while (!stop) {
        auto client = TestClient::connect("127.0.0.1", kPort, ClientOptions{sourceAddress(i, 3, 1), 0});
        if (!client) return;
        auto welcome = client->authenticate(build::login(fmt::format("f{}", i), "pw"));
        if (!welcome || !welcome->auth_success()) return;
        ++logins;
        const std::string frame = build::frame(build::batch(welcome->player_id(), moves));
        // Its own snapshots are left unread: a reader on the other side of
        // the world would not read them either.
        while (!stop && client->sendRaw(frame)) bytesSent += frame.size();
      }
    });
  }
  std::this_thread::sleep_for(runFor);
  const double cpu =
      (cpuSeconds(server.pid()) - cpuBefore) / std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  bystander.stop();
  server.signal(SIGTERM);  // ends the flooders' connections
  for (auto& t : flooders) t.join();
  std::cout << fmt::format(
      "{} flooders for {} s: {:.0f} MiB sent in {} logins; server CPU {:.0f}%; bystander max snapshot gap {} "
      "ms, "
      "{} moves seen, {} lost\n",
      kFlooders, runFor.count(), static_cast<double>(bytesSent) / (1 << 20), logins.load(), 100 * cpu,
      bystander.maxGapMillis(), bystander.movesSeen(), bystander.movesLost());
  EXPECT_EQ(bystander.movesLost(), 0);
  // A tick every 600 ms; a machine of two cores shared with the flooders
  // still keeps the gaps well short of two ticks.
  EXPECT_LT(bystander.maxGapMillis(), dosFullScale() ? 700 : 1100);
  EXPECT_EQ(server.exitCode(seconds(30)), 0);
}

}  // namespace
}  // namespace fernwick::test
