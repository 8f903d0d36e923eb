// One account logged in over and over from 20 connections at once, each
// looping connect, LOGIN, MOVE, read to the end, against the real binary at
// its default connection cap: other players still log in at once, the storm
// holds few descriptors, a bystander's snapshots carry at most two system
// lines and come on every tick. A few seconds by default; FERNWICK_DOS_FULL=1
// runs the full 20 s and prints the figures. Needs root (a network namespace
// of its own, as every test of the binary).
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "testing/prometheus_text.h"
#include "testing/test_client.h"
#include "testing/ws_client.h"
#include "tests/dos_support.h"
#include "tests/server_process.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kWebPort = 8080;
constexpr int kStormConnections = 20;

// One storm connection: the login and a move in one write, then everything
// the server sends until it ends the stream (a takeover or a refusal), or
// the storm ends.
void stormOnce(const std::string& source, const std::string& bytes, Clock::time_point end) {
  int fd = connectFrom(source, kPort, std::chrono::seconds(10));
  if (fd < 0) {
    std::this_thread::sleep_for(milliseconds(10));
    return;
  }
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char sink[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      if (recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
  }
  close(fd);
}

// The server's descriptors that are sockets: the store's own (its pool of
// handles grows with the logins read at once, to a bound of its own) are
// not the storm's.
size_t openSockets(pid_t pid) {
  size_t n = 0;
  const std::string dirName = fmt::format("/proc/{}/fd", pid);
  if (DIR* dir = opendir(dirName.c_str())) {
    char target[64];
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = dirName + "/" + entry->d_name;
      ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:")) ++n;
    }
    closedir(dir);
  }
  return n;
}

// The server's threads, for the figures.
size_t threadsOf(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

double metric(const std::string& name) {
  auto reply = httpGet(kWebPort, "/metrics");
  if (reply.status != 200) return -1;
  auto page = parsePrometheusText(reply.body);
  if (!page.ok()) return -1;
  return page->value(name).value_or(-1);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

// A player the test registers, from a source address of its own (three
// registrations a day per address).
int32_t registerPlayer(const std::string& name, const std::string& source) {
  auto client = TestClient::connect("127.0.0.1", kPort, {source});
  if (!client) return 0;
  auto welcome = client->authenticate(build::registration(name, "pw"));
  if (!welcome || !welcome->auth_success()) return 0;
  client->shutdownWrite();
  client->waitForClose();
  return welcome->player_id();
}

TEST(TakeoverStorm, OtherPlayersLogInAndTheStormHoldsLittle) {
  ENTER_OWN_NETWORK(ns);
  // Many sockets at once: the server inherits the limit, so its cap is the
  // default one of this machine.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  const bool full = dosFullScale();
  const auto stormFor = full ? std::chrono::seconds(20) : std::chrono::seconds(4);
  const milliseconds probeEvery{500};

  TempDir cwd;
  ServerProcess server(cwd.path(), false, -1, -1,
                       {"--web", fmt::format("127.0.0.1:{}", kWebPort), "--web-root", cwd.path()},
                       dosServerBinary());
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n")) << server.err();
  ASSERT_TRUE(server.waitForOutput("Web client at")) << server.err();
  const pid_t pid = server.pid();

  const int32_t stormID = registerPlayer("storm", "127.0.1.1");
  ASSERT_NE(stormID, 0);
  // The probes are players of their own, registered before the bystander
  // comes, so that their lines are not what it counts.
  const int probes = static_cast<int>((stormFor - std::chrono::seconds(2)) / probeEvery);
  for (int k = 0; k < probes; ++k) {
    ASSERT_NE(registerPlayer(fmt::format("probe-{}", k), fmt::format("127.0.3.{}", k / 3 + 1)), 0) << k;
  }
  auto bystander = TestClient::connect("127.0.0.1", kPort, {"127.0.1.2"});
  ASSERT_TRUE(bystander);
  auto welcome = bystander->authenticate(build::registration("bystander", "pw"));
  ASSERT_TRUE(welcome && welcome->auth_success());
  ASSERT_TRUE(bystander->nextSnapshot());  // the catch-up
  ASSERT_TRUE(bystander->nextSnapshot());
  const size_t baseline = openSockets(pid);
  const double missedBefore = metric("fernwick_ticks_missed_total");
  ASSERT_GE(missedBefore, 0) << "no /metrics";

  std::atomic<bool> stop{false};
  // The bystander reads every snapshot.
  size_t snapshots = 0, mostSystemLines = 0, mostLinesAt = 0;
  int64_t tickGaps = 0;
  double longestGapMs = 0;
  std::thread reader([&] {
    int64_t lastTick = 0;
    auto last = Clock::now();
    while (!stop) {
      auto snap = bystander->nextSnapshot(milliseconds(3000));
      if (!snap) break;
      const auto now = Clock::now();
      if (snapshots > 0) {
        longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - last).count());
        if (snap->current_tick() > lastTick + 1) tickGaps += snap->current_tick() - lastTick - 1;
      }
      last = now;
      lastTick = snap->current_tick();
      size_t system = 0;
      for (const auto& line : snap->chat_messages()) system += line.player_id() == 0 ? 1 : 0;
      if (system > mostSystemLines) {
        mostSystemLines = system;
        mostLinesAt = snapshots;
      }
      ++snapshots;
    }
  });

  const auto began = Clock::now();
  const auto stormEnd = began + stormFor;
  std::vector<std::thread> storm;
  std::atomic<int64_t> stormLoops{0};
  const std::string stormBytes = build::frame(build::auth(build::login("storm", "pw"))) +
                                 build::frame(build::batch(stormID, {build::move(3, 4)}));
  for (int i = 0; i < kStormConnections; ++i) {
    storm.emplace_back([&, source = fmt::format("127.0.2.{}", i + 1)] {
      while (Clock::now() < stormEnd) {
        stormOnce(source, stormBytes, stormEnd);
        ++stormLoops;
      }
    });
  }

  // Descriptors the storm holds: the server's sockets less those it held
  // before and the probes'.
  std::atomic<int> probesOnline{0};
  std::atomic<size_t> stormDescriptors{0};
  std::atomic<size_t> mostThreads{0};
  std::thread sampler([&] {
    while (Clock::now() < stormEnd) {
      const size_t open = openSockets(pid);
      const size_t others = baseline + static_cast<size_t>(probesOnline.load());
      const size_t held = open > others ? open - others : 0;
      if (held > stormDescriptors) stormDescriptors = held;
      mostThreads = std::max(mostThreads.load(), threadsOf(pid));
      std::this_thread::sleep_for(milliseconds(50));
    }
  });

  // Other players log in meanwhile, one every 500 ms from addresses of
  // their own, and stay: at most two "connected" lines fall in one tick.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> latencies;
  std::vector<std::string> failures;
  std::vector<std::unique_ptr<TestClient>> online;
  for (int k = 0; k < probes; ++k) {
    std::this_thread::sleep_until(began + std::chrono::seconds(1) + k * probeEvery);
    const auto start = Clock::now();
    auto client = TestClient::connect("127.0.0.1", kPort, {fmt::format("127.0.4.{}", k + 1)});
    if (!client) {
      failures.push_back(fmt::format("probe {}: no connection", k));
      continue;
    }
    auto reply = client->authenticate(build::login(fmt::format("probe-{}", k), "pw"));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || !reply->auth_success()) {
      failures.push_back(fmt::format("probe {}: {}", k, reply ? reply->error_message() : "no reply"));
      continue;
    }
    latencies.push_back(ms);
    ++probesOnline;
    online.push_back(std::move(client));
  }
  for (auto& t : storm) t.join();
  sampler.join();
  const double missedAfter = metric("fernwick_ticks_missed_total");
  stop = true;
  reader.join();

  const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
  std::cout << fmt::format(
      "storm: {} s, {} loops; probes: {} of {} logged in, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; "
      "storm sockets at most {}, server threads at most {}; bystander: {} snapshots, at most {} system lines "
      "(snapshot {}), "
      "longest gap {:.0f} ms, {} ticks skipped; missed firings {}\n",
      std::chrono::duration_cast<std::chrono::seconds>(stormFor).count(), stormLoops.load(), latencies.size(),
      probes, p50, p99, percentile(latencies, 1.0), stormDescriptors.load(), mostThreads.load(), snapshots,
      mostSystemLines, mostLinesAt, longestGapMs, tickGaps, missedAfter - missedBefore);

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_LT(stormDescriptors.load(), 100u);
  EXPECT_LE(mostSystemLines, 2u);
  EXPECT_GT(snapshots, 0u);
  if (full) {
    // At full scale, on a machine of its own: logins well within a tick, no
    // firing missed.
    EXPECT_LT(p99, 100.0);
    EXPECT_EQ(missedAfter - missedBefore, 0);
    EXPECT_EQ(tickGaps, 0);
  } else {
    // A shared machine of two cores may be slow, never this slow.
    EXPECT_LT(percentile(latencies, 1.0), 2000.0);
  }
}

}  // namespace
}  // namespace fernwick::test
