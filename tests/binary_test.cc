// The real fernwick-server binary on its fixed port 6969. Each test moves its
// thread into a network namespace of its own (so the port is free and
// nothing else can reach it) and runs the binary there in a fresh working
// directory. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/dated_line.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 6969;
constexpr uid_t kNobody = 65534;

// Moves the calling thread into a new network namespace with its loopback
// up, and back out when destroyed. Processes forked meanwhile stay in it.
class NetNamespace {
 public:
  NetNamespace() {
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      error_ = fmt::format("open /proc/thread-self/ns/net: {}", std::strerror(errno));
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
      return;
    }
    entered_ = true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)) {
      error_ = fmt::format("bringing lo up: {}", std::strerror(errno));
    }
    if (fd >= 0) close(fd);
  }
  ~NetNamespace() {
    if (entered_ && setns(original_, CLONE_NEWNET) != 0) ADD_FAILURE() << "setns back: " << std::strerror(errno);
    if (original_ >= 0) close(original_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespace is ready.
  const std::string& error() const { return error_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string error_;
};

#define ENTER_OWN_NETWORK(ns)                                                                  \
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the binary's port 6969 gets a network "     \
                                      "namespace of its own per test";                         \
  NetNamespace ns;                                                                             \
  if (!ns.error().empty()) GTEST_SKIP() << "no network namespace available: " << ns.error()

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// The operator's log line: "YYYY/MM/DD HH:MM:SS " (local time), then the text
// (linesOf took its newline).
std::string messageOf(const std::string& line) {
  std::string message;
  bool dated = splitDatedLine(line + "\n", nullptr, &message);
  EXPECT_TRUE(dated) << "not a dated log line: " << line;
  return dated ? message : line;
}

// The binary, run in cwd with standard output and error going to files.
class ServerProcess {
 public:
  // outFd, errFd: where standard output and error go instead of the files.
  explicit ServerProcess(const std::string& cwd, bool asNobody = false, int outFd = -1, int errFd = -1)
      : stdout_(outputs_.file("stdout")), stderr_(outputs_.file("stderr")) {
    int out = open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outFd >= 0 ? outFd : out, STDOUT_FILENO);
      dup2(errFd >= 0 ? errFd : err, STDERR_FILENO);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      if (asNobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(125);
      execl(FERNWICK_SERVER_BINARY, FERNWICK_SERVER_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out);
    close(err);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string out() const { return readFile(stdout_); }
  std::vector<std::string> logLines() const { return linesOf(readFile(stderr_)); }
  bool waitForOutput(std::string_view text, Millis timeout = kPatience) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
  }
  bool waitForLog(std::string_view text, Millis timeout = kPatience) const {
    return eventually([&] { return readFile(stderr_).find(text) != std::string::npos; }, timeout);
  }
  void signal(int sig) const { kill(pid_, sig); }

  // The wait status once the process has ended within timeout.
  std::optional<int> waitExit(Millis timeout = kPatience) {
    eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  // The exit status, -1 if it did not exit normally within timeout.
  int exitCode(Millis timeout = kPatience) {
    auto status = waitExit(timeout);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  TempDir outputs_;
  std::string stdout_, stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A listening socket on port 6969 that keeps the binary from it.
int holdPort(bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(kPort);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(kPort);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0) {
    ADD_FAILURE() << "could not take port 6969: " << std::strerror(errno);
  }
  return fd;
}

// A pipe for one of the binary's outputs. Stalled, it is full before the
// server starts, so that the server's first write to it would block; the
// test drains it (from a thread of its own) when it chooses.
class OutputPipe {
 public:
  explicit OutputPipe(bool stalled) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    read_ = fds[0];
    write_ = fds[1];
    if (!stalled) return;
    fcntl(write_, F_SETFL, O_NONBLOCK);
    const std::string chunk = std::string(4095, 'x') + "\n";
    while (write(write_, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) filler_ += chunk;
    fcntl(write_, F_SETFL, 0);  // the server's writes block, as usual
  }
  ~OutputPipe() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();  // the server is gone by now: end of stream
    close(read_);
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  int writeEnd() const { return write_; }
  // Once the server has its copy: the end of stream then comes when it exits.
  void closeWriteEnd() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  void drain() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(read_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Waits for the end of stream.
  void join() {
    if (reader_.joinable()) reader_.join();
  }
  // What the server wrote, the filler checked and left out.
  std::string text() const {
    std::lock_guard lock(mu_);
    if (text_.size() < filler_.size()) return "";
    EXPECT_TRUE(text_.compare(0, filler_.size(), filler_) == 0) << "the filler did not come first";
    return text_.substr(filler_.size());
  }
  bool waitFor(std::string_view what, Millis timeout = kPatience) const {
    return eventually([&] { return text().find(what) != std::string::npos; }, timeout);
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string filler_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// True once something accepts connections on port 6969 of this namespace.
bool portOpen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kPort);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return open;
}

// Rows of a query on the database file the binary left behind.
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  return RawDb(path).rows(sql);
}

TEST(Binary, StartsWithOneLineOnStandardOutputAndLogsDatedLines) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  ServerProcess server(cwd.path());
  ASSERT_TRUE(server.waitForOutput("\n"));
  EXPECT_EQ(server.out(), "Server is listening on port :6969\n");
  EXPECT_TRUE(server.logLines().empty());

  // A session makes log lines; a registration makes no standard output.
  auto client = TestClient::connect("127.0.0.1", kPort);
  ASSERT_TRUE(client);
  auto welcome = client->authenticate(build::registration("ivy", "pw"));
  ASSERT_TRUE(welcome && welcome->auth_success());
  ASSERT_TRUE(client->nextSnapshot(5000ms));
  client.reset();
  ASSERT_TRUE(server.waitForLog("Connection closed and cleanup complete"));
  auto lines = server.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.front()), "Player 1 (ivy) authenticated successfully, checking for existing session");
  std::time_t now = std::time(nullptr);
  char today[11];
  std::strftime(today, sizeof today, "%Y/%m/%d", std::localtime(&now));
  for (const auto& line : lines) {
    messageOf(line);
    EXPECT_EQ(line.substr(0, 10), today) << line;  // (a test run across midnight may see yesterday)
  }
  EXPECT_EQ(server.out(), "Server is listening on port :6969\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

TEST(Binary, ExitsWithStatusOneWhenThePortIsTaken) {
  ENTER_OWN_NETWORK(ns);
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "held on [::]" : "held on 0.0.0.0");
    int held = holdPort(ipv6);
    TempDir cwd;
    ServerProcess server(cwd.path());
    EXPECT_EQ(server.exitCode(), 1);
    auto lines = server.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(messageOf(lines[0]).starts_with("Failed to listen on port :6969: ")) << lines[0];
    EXPECT_EQ(server.out(), "");
    // The store came first: the file exists with both tables.
    EXPECT_EQ(query(cwd.file("fernwick.db"), "SELECT name FROM sqlite_master WHERE type = 'table' "
                                              "AND name IN ('players', 'player_states') ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"player_states"}, {"players"}}));
    close(held);
  }
}

TEST(Binary, ExitsWithStatusOneWhenTheStoreCannotBeOpenedBeforeTryingThePort) {
  ENTER_OWN_NETWORK(ns);
  // With the port taken, a server that tried it first would log that instead.
  int held = holdPort(true);
  struct Case {
    const char* name;
    std::function<void(const std::string& cwd)> prepare;
    bool asNobody;
  };
  const std::vector<Case> cases = {
      {"fernwick.db is a directory", [](const std::string& cwd) { mkdir((cwd + "/fernwick.db").c_str(), 0755); },
       false},
      {"working directory not writable", [](const std::string& cwd) { chmod(cwd.c_str(), 0555); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    c.prepare(cwd.path());
    ServerProcess server(cwd.path(), c.asNobody);
    EXPECT_EQ(server.exitCode(), 1);
    auto lines = server.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(messageOf(lines[0]).starts_with("Failed to initialize database: ")) << lines[0];
    EXPECT_EQ(server.out(), "");
    chmod(cwd.path().c_str(), 0755);
  }
  close(held);
}

TEST(Binary, StopSignalsSaveEveryPlayerOnline) {
  ENTER_OWN_NETWORK(ns);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir cwd;
    ServerProcess server(cwd.path());
    ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
    struct Online {
      std::unique_ptr<TestClient> client;
      int32_t id;
      int32_t x, y;
    };
    std::vector<Online> online;
    for (int i = 0; i < 3; ++i) {
      auto client = TestClient::connect("127.0.0.1", kPort);
      ASSERT_TRUE(client);
      auto welcome = client->authenticate(build::registration(fmt::format("p{}", i), "pw"));
      ASSERT_TRUE(welcome && welcome->auth_success());
      online.push_back({std::move(client), welcome->player_id(), 100 * (i + 1), -7 * i});
    }
    for (auto& p : online) ASSERT_TRUE(p.client->send(build::batch(p.id, {build::move(p.x, p.y)})));
    ASSERT_TRUE(online[0].client->waitForSnapshot([&](const auto& m) {
      return std::all_of(online.begin(), online.end(), [&](const Online& p) { return showsAt(m, p.id, p.x, p.y); });
    }));

    server.signal(sig);
    EXPECT_EQ(server.exitCode(), 0);
    auto lines = server.logLines();
    EXPECT_EQ(messageOf(lines.back()), "Shutting down: saved the positions of 3 players online");
    std::vector<std::vector<std::string>> expected;
    for (const auto& p : online) expected.push_back({std::to_string(p.id), std::to_string(p.x), std::to_string(p.y)});
    EXPECT_EQ(query(cwd.file("fernwick.db"), "SELECT player_id, x, y FROM player_states ORDER BY player_id"),
              expected);
    for (auto& p : online) EXPECT_TRUE(p.client->waitForClose());
  }
}

// Standard output or error (or both) a pipe nobody drains, full from the
// start: the game goes on. Players log in and every tick's snapshot comes,
// an output that flows shows each line as it happens, and once the stalled
// pipe drains every line comes out whole and in order, the last ones at the
// stop included.
TEST(Binary, OutputPipesNobodyDrainsNeverHoldUpTheGame) {
  ENTER_OWN_NETWORK(ns);
  struct Case {
    const char* name;
    bool outStalled;
    bool errStalled;
  };
  const Case cases[] = {{"standard output stalled", true, false},
                        {"standard error stalled", false, true},
                        {"both stalled", true, true}};
  constexpr int kRounds = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    OutputPipe out(c.outStalled);
    OutputPipe err(c.errStalled);
    ServerProcess server(cwd.path(), false, out.writeEnd(), err.writeEnd());
    out.closeWriteEnd();
    err.closeWriteEnd();
    if (!c.outStalled) out.drain();
    if (!c.errStalled) err.drain();
    ASSERT_TRUE(eventually(portOpen)) << "the server never listened";

    auto first = TestClient::connect("127.0.0.1", kPort);
    ASSERT_TRUE(first);
    auto welcome = first->authenticate(build::registration("p0", "pw"));
    ASSERT_TRUE(welcome && welcome->auth_success()) << "the first login hung";
    const int32_t id = welcome->player_id();
    std::string expectedOut = "Server is listening on port :6969\n";
    std::vector<std::unique_ptr<TestClient>> others;
    int64_t lastTick = -1;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      const std::string chat = fmt::format("hi {}", round);
      ASSERT_TRUE(first->send(build::batch(id, {build::move(round, -round), build::chat(chat)})));
      auto snapshot = first->waitForSnapshot([&](const auto& m) { return showsAt(m, id, round, -round); });
      ASSERT_TRUE(snapshot) << "the snapshots stopped";
      EXPECT_GT(snapshot->current_tick(), lastTick);
      lastTick = snapshot->current_tick();
      expectedOut += fmt::format("Player {} moved to ({}, {})\n", id, round, -round);
      expectedOut += fmt::format("Player {} says: {}\n", id, chat);
      if (!c.outStalled) {
        EXPECT_TRUE(out.waitFor(fmt::format("Player {} says: {}\n", id, chat)));
      }
      if (round % 2 == 1) {
        // Another login, from an address of its own: registrations are limited per address.
        auto client =
            TestClient::connect("127.0.0.1", kPort, ClientOptions{fmt::format("127.0.0.{}", 10 + round)});
        ASSERT_TRUE(client);
        auto joined = client->authenticate(build::registration(fmt::format("q{}", round), "pw"));
        ASSERT_TRUE(joined && joined->auth_success()) << "a login hung";
        ASSERT_TRUE(client->nextSnapshot());
        if (!c.errStalled) {
          EXPECT_TRUE(err.waitFor(fmt::format("Player {} (q{}) authenticated", joined->player_id(), round)));
        }
        others.push_back(std::move(client));
      }
    }

    out.drain();
    err.drain();
    EXPECT_TRUE(out.waitFor(fmt::format("Player {} says: hi {}\n", id, kRounds - 1)))
        << "the output never flowed again";
    server.signal(SIGTERM);
    EXPECT_EQ(server.exitCode(), 0);
    out.join();
    err.join();
    EXPECT_EQ(out.text(), expectedOut);
    auto lines = linesOf(err.text());
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_EQ(messageOf(line).find("Output stalled"), std::string::npos) << "lines were dropped: " << line;
    }
    EXPECT_EQ(messageOf(lines.back()),
              fmt::format("Shutting down: saved the positions of {} players online", 1 + others.size()));
  }
}

// A stop with both outputs stalled still saves and exits: the last lines get
// a bounded moment to leave, not for ever.
TEST(Binary, StopsEvenWhenNobodyDrainsItsOutput) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  OutputPipe out(true);
  OutputPipe err(true);
  ServerProcess server(cwd.path(), false, out.writeEnd(), err.writeEnd());
  out.closeWriteEnd();
  err.closeWriteEnd();
  ASSERT_TRUE(eventually(portOpen)) << "the server never listened";
  auto client = TestClient::connect("127.0.0.1", kPort);
  ASSERT_TRUE(client);
  auto welcome = client->authenticate(build::registration("ann", "pw"));
  ASSERT_TRUE(welcome && welcome->auth_success());
  const int32_t id = welcome->player_id();
  ASSERT_TRUE(client->send(build::batch(id, {build::move(3, 4)})));
  ASSERT_TRUE(client->waitForSnapshot([&](const auto& m) { return showsAt(m, id, 3, 4); }));

  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
  EXPECT_EQ(query(cwd.file("fernwick.db"), "SELECT x, y FROM player_states"),
            (std::vector<std::vector<std::string>>{{"3", "4"}}));
}

}  // namespace
}  // namespace fernwick::test
