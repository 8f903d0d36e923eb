// The per-address limits of the real binary, from many source addresses at
// once. Needs root (a network namespace of its own, as every test of the
// binary, where the test may also give its loopback more addresses); skipped
// otherwise.
//
// One address that opens connections by the thousand to the game and web
// ports and never logs in holds no more than its few places before login, so
// players from other addresses still log in and /healthz still answers. By
// default at a scale that suits CI (2,000 connections held for a few
// seconds); FERNWICK_DOS_FULL=1 runs the full one (10,000 for 20 s). Either
// way the server's open-file limit is set so that its connection cap is below
// the storm's size: without a limit per address the storm alone would fill it.
//
// The addresses of one IPv6 /64 count as one address for the registration
// and failed-login limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "server/limits.h"
#include "testing/builders.h"
#include "testing/prometheus_text.h"
#include "testing/test_client.h"
#include "testing/ws_client.h"
#include "tests/dos_support.h"
#include "tests/server_process.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kWebPort = 8080;
constexpr const char* kStormSource = "127.0.0.2";

struct Scale {
  size_t connections;
  std::chrono::seconds duration;
  size_t probes;
};

Scale scale() {
  const char* full = std::getenv("FERNWICK_DOS_FULL");
  if (full && std::string_view(full) == "1") return {10000, std::chrono::seconds(20), 20};
  return {2000, std::chrono::seconds(4), 20};
}

// A socket bound to source, connecting to 127.0.0.1:port without waiting;
// -1 when the system has no socket or port to spare.
int startConnect(const char* source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections from one address, half to each port, that send nothing: the
// storm thread holds size of them, opening one anew for each the server
// closed, at most size a second, until it is stopped.
class Storm {
 public:
  explicit Storm(size_t size) : size_(size) {
    thread_ = std::thread([this] { run(); });
  }
  ~Storm() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  Storm(const Storm&) = delete;
  Storm& operator=(const Storm&) = delete;

  size_t opened() const { return opened_.load(); }
  // True once size connections were opened, each of them once at least.
  bool waitUntilFull(Millis timeout) const {
    return eventually([&] { return opened() >= size_; }, timeout);
  }

 private:
  void run() {
    const auto period = std::chrono::milliseconds(50);
    const size_t perRound = std::max<size_t>(1, size_ / 20);  // size_ a second
    while (!stop_) {
      const auto round = Clock::now();
      // The ones the server has closed make room for new ones.
      std::erase_if(fds_, [](int fd) {
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) return false;
        close(fd);
        return true;
      });
      for (size_t i = 0; i < perRound && fds_.size() < size_; ++i) {
        int fd = startConnect(kStormSource, opened_ % 2 ? kWebPort : kPort);
        if (fd < 0) break;
        fds_.push_back(fd);
        ++opened_;
      }
      std::this_thread::sleep_until(round + period);
    }
  }

  const size_t size_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::vector<int> fds_;  // the storm thread's
  std::thread thread_;
};

// GET target from source on the web port: the reply (status 0 for none).
HttpReply getFrom(const std::string& source, std::string_view target) {
  int fd = connectFrom(source, kWebPort, std::chrono::seconds(5));
  std::string raw;
  if (fd >= 0) {
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  return parseHttpReply(raw);
}

TEST(ConnectionFlood, OneAddressCannotShutOthersOutOfEitherPort) {
  ENTER_OWN_NETWORK(ns);
  const Scale s = scale();
  TempDir cwd;
  // A cap below the storm's size once the reserve is off. prlimit(1) sets
  // both limits of the server alone: it raises its soft limit to the hard one.
  const std::string files = fmt::format("--nofile={0}:{0}", s.connections + 48);
  auto server = std::make_unique<ServerProcess>(
      cwd.path(), false, -1, -1,
      std::vector<std::string>{files, dosServerBinary(), "--web", fmt::format("127.0.0.1:{}", kWebPort)},
      "/usr/bin/prlimit");
  ASSERT_TRUE(server->waitForOutput("Web client at"));
  // The storm's own sockets: every descriptor this process may have.
  if (const uint64_t own = raiseOpenFileLimit(); own < s.connections + 256)
    GTEST_SKIP() << "too few descriptors for the storm: " << own;

  Storm storm(s.connections);
  ASSERT_TRUE(storm.waitUntilFull(Millis(60000))) << storm.opened() << " of " << s.connections << " opened";

  // The probes, spread over the storm's time, each from an address of its
  // own: a registration on the game port or over WebSocket, and /healthz.
  size_t loggedIn = 0, healthy = 0;
  std::vector<double> loginMillis;
  const auto every = std::chrono::duration_cast<Clock::duration>(s.duration) / s.probes;
  for (size_t i = 0; i < s.probes; ++i) {
    const auto due = Clock::now() + every;
    const std::string source = fmt::format("127.0.1.{}", 1 + i);
    const std::string name = fmt::format("probe{}", i);
    const auto began = Clock::now();
    std::optional<actions::ServerMessage> welcome;
    if (i % 2 == 0) {
      auto client = TestClient::connect("127.0.0.1", kPort, ClientOptions{source, 0});
      if (client) welcome = client->authenticate(build::registration(name, "pw"));
    } else {
      auto client = WsClient::connect(kWebPort, ClientOptions{source, 0});
      if (client) welcome = client->authenticate(build::registration(name, "pw"));
    }
    if (welcome && welcome->auth_success()) {
      ++loggedIn;
      loginMillis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    if (getFrom(fmt::format("127.0.2.{}", 1 + i), "/healthz").status == 200) ++healthy;
    std::this_thread::sleep_until(due);
  }
  EXPECT_EQ(loggedIn, s.probes);
  EXPECT_EQ(healthy, s.probes);

  std::sort(loginMillis.begin(), loginMillis.end());
  const double median = loginMillis.empty() ? 0 : loginMillis[loginMillis.size() / 2];
  const double slowest = loginMillis.empty() ? 0 : loginMillis.back();
  std::printf(
      "storm: %zu connections opened (again when closed) from %s; probes: %zu of %zu logged in (median %.1f "
      "ms, "
      "slowest %.1f ms), %zu of %zu /healthz answered 200\n",
      storm.opened(), kStormSource, loggedIn, s.probes, median, slowest, healthy, s.probes);

  // The refusals are counted, by why, and logged as counts: the storm held
  // its address's places, and was refused past them.
  auto page = parsePrometheusText(getFrom("127.0.3.1", "/metrics").body);
  ASSERT_TRUE(page.ok()) << page.message();
  const double byAddress =
      page->value("fernwick_connections_refused_total", {{"reason", "address"}}).value_or(0);
  std::printf("refused: %.0f for the address, %.0f at the cap, %.0f for the share\n", byAddress,
              page->value("fernwick_connections_refused_total", {{"reason", "cap"}}).value_or(0),
              page->value("fernwick_connections_refused_total", {{"reason", "pre_login"}}).value_or(0));
  EXPECT_GE(byAddress, static_cast<double>(s.connections - kMaxPreLoginPerAddress));
  EXPECT_TRUE(server->waitForLog(fmt::format(
      "Limit of {} connections not logged in per address reached: refused ", kMaxPreLoginPerAddress)));
  EXPECT_TRUE(server->waitForLog(fmt::format("new connections, the last from {}", kStormSource)));
}

// Gives the loopback of this network namespace another IPv6 address.
bool addLoopbackAddress(const std::string& address) {
  // struct in6_ifreq of <linux/ipv6.h>, which does not mix with <netinet/in.h>.
  struct {
    in6_addr addr;
    uint32_t prefixLength;
    int index;
  } request{};
  if (inet_pton(AF_INET6, address.c_str(), &request.addr) != 1) return false;
  request.prefixLength = 128;
  request.index = static_cast<int>(if_nametoindex("lo"));
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool added = fd >= 0 && ioctl(fd, SIOCSIFADDR, &request) == 0;
  if (!added) ADD_FAILURE() << "adding " << address << " to lo: " << std::strerror(errno);
  if (fd >= 0) close(fd);
  return added;
}

TEST(AddressLimits, EveryAddressOfAnIPv6Slash64CountsAsOne) {
  ENTER_OWN_NETWORK(ns);
  constexpr int kAddresses = 20;
  auto inTheSlash64 = [](int i) { return fmt::format("2001:db8:1:2::{:x}", 0x100 + i); };
  for (int i = 0; i < kAddresses; ++i) ASSERT_TRUE(addLoopbackAddress(inTheSlash64(i)));
  const std::string nextSlash64 = "2001:db8:1:3::1";
  ASSERT_TRUE(addLoopbackAddress(nextSlash64));
  TempDir cwd;
  ServerProcess server(cwd.path(), false, -1, -1, {}, dosServerBinary());
  ASSERT_TRUE(server.waitForOutput("Server is listening"));

  auto firstFrom = [&](const std::string& source, const actions::Action& first) {
    auto client = TestClient::connect("::1", kPort, ClientOptions{source, 0});
    auto reply = client ? client->authenticate(first) : std::nullopt;
    return reply ? *reply : actions::ServerMessage();
  };
  // A registration from each address: three in all, as from one address.
  size_t registered = 0;
  for (int i = 0; i < kAddresses; ++i) {
    auto reply = firstFrom(inTheSlash64(i), build::registration(fmt::format("six{}", i), "pw"));
    if (reply.auth_success()) {
      ++registered;
    } else {
      EXPECT_TRUE(reply.error_message().starts_with("registration limit reached for this IP"))
          << reply.error_message();
    }
  }
  EXPECT_EQ(registered, 3u);
  // A guess from each address: ten wrong passwords in all, then the limit
  // refuses even the right one.
  size_t wrong = 0, limited = 0;
  for (int i = 0; i < kAddresses; ++i) {
    auto reply = firstFrom(inTheSlash64(i), build::login("six0", fmt::format("guess{}", i)));
    EXPECT_FALSE(reply.auth_success());
    (reply.error_message().starts_with("too many failed login attempts") ? limited : wrong)++;
  }
  EXPECT_EQ(wrong, 10u);
  EXPECT_EQ(limited, 10u);
  EXPECT_FALSE(firstFrom(inTheSlash64(0), build::login("six0", "pw")).auth_success());

  // The next /64 is another address: it registers, and logs in.
  EXPECT_TRUE(firstFrom(nextSlash64, build::registration("seven", "pw")).auth_success());
  EXPECT_TRUE(firstFrom(nextSlash64, build::login("six0", "pw")).auth_success());
}

}  // namespace
}  // namespace fernwick::test
