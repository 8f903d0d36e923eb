// The real fernwick-server binary on its fixed port 6969, each test in a
// network namespace of its own (server_process.h). Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "server/limits.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "tests/server_process.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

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
  EXPECT_EQ(messageOf(lines.front()),
            "Player 1 (ivy) authenticated successfully, checking for existing session");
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
    EXPECT_EQ(query(cwd.file("fernwick.db"),
                    "SELECT name FROM sqlite_master WHERE type = 'table' "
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
    std::vector<std::string> args = {};
    std::string reason = "";  // the whole of what follows the prefix; empty: not checked
  };
  const std::vector<Case> cases = {
      {"fernwick.db is a directory",
       [](const std::string& cwd) { mkdir((cwd + "/fernwick.db").c_str(), 0755); }, false},
      {"working directory not writable", [](const std::string& cwd) { chmod(cwd.c_str(), 0555); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    c.prepare(cwd.path());
    ServerProcess server(cwd.path(), c.asNobody, -1, -1, c.args);
    EXPECT_EQ(server.exitCode(), 1);
    auto lines = server.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(messageOf(lines[0]).starts_with("Failed to initialize database: ")) << lines[0];
    if (!c.reason.empty()) {
      EXPECT_EQ(messageOf(lines[0]), "Failed to initialize database: " + c.reason);
      EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    }
    EXPECT_EQ(server.out(), "");
    chmod(cwd.path().c_str(), 0755);
  }
  close(held);
}

// A PostgreSQL URI is opened as one, with nothing made in the working
// directory; a password in it is warned of first, since ps shows it, and
// shown nowhere.
TEST(Binary, APostgresUriWithAPasswordIsWarnedOfAndNeverShown) {
  TempDir cwd;
  ServerProcess server(
      cwd.path(), false, -1, -1,
      {"--db", "postgresql://fernwick:secret@/fernwick?host=/nonexistent-fernwick-socket-dir"});
  EXPECT_EQ(server.exitCode(), 1);
  auto lines = server.logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(messageOf(lines[0]),
            "Warning: the --db URI holds a password, which every user of this machine can read in ps; "
            "give it in PGPASSFILE, ~/.pgpass or PGPASSWORD instead");
  EXPECT_TRUE(
      messageOf(lines[1]).starts_with("Failed to initialize database: connection to server on socket"))
      << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// A store the process cannot write: it starts all the same and says so first,
// with why; logins, which only read, go on working. The probe leaves the file
// as it was.
TEST(Binary, StartsOnAStoreItCannotWriteAndSaysSo) {
  ENTER_OWN_NETWORK(ns);
  struct Case {
    const char* name;
    std::function<void(const std::string& cwd)> prepare;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the file read-only", [](const std::string& cwd) { chmod((cwd + "/fernwick.db").c_str(), 0400); },
       "attempt to write a readonly database"},
      {"the directory read-only, so no journal", [](const std::string& cwd) { chmod(cwd.c_str(), 0555); },
       "attempt to write a readonly database; its directory does not let the journal be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    chmod(cwd.path().c_str(), 0777);
    {
      ServerProcess first(cwd.path(), true);
      ASSERT_TRUE(first.waitForOutput("Server is listening on port :6969\n"));
      auto client = TestClient::connect("127.0.0.1", kPort);
      ASSERT_TRUE(client);
      auto welcome = client->authenticate(build::registration("ivy", "pw"));
      ASSERT_TRUE(welcome && welcome->auth_success());
      client.reset();
      first.signal(SIGTERM);
      ASSERT_EQ(first.exitCode(), 0);
    }
    const auto before = query(cwd.file("fernwick.db"), "SELECT type, name FROM sqlite_master ORDER BY name");
    c.prepare(cwd.path());
    ServerProcess server(cwd.path(), true);
    ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
    EXPECT_EQ(server.out(), "Server is listening on port :6969\n");
    // The log has a writer of its own: its line may come after the output's.
    ASSERT_TRUE(server.waitForLog("saves and registrations will fail\n")) << server.err();
    auto lines = server.logLines();
    ASSERT_EQ(lines.size(), 1u) << server.err();
    EXPECT_EQ(
        messageOf(lines[0]),
        fmt::format("Warning: the store fernwick.db is not writable ({}): saves and registrations will fail",
                    c.why));
    auto client = TestClient::connect("127.0.0.1", kPort);
    ASSERT_TRUE(client);
    auto welcome = client->authenticate(build::login("ivy", "pw"));
    ASSERT_TRUE(welcome && welcome->auth_success());
    EXPECT_EQ(query(cwd.file("fernwick.db"), "SELECT type, name FROM sqlite_master ORDER BY name"), before);
    EXPECT_NE(access(cwd.file("fernwick.db-journal").c_str(), F_OK), 0) << "a journal left behind";
    chmod(cwd.path().c_str(), 0755);
  }
}

// A system that makes no thread for it (its user's limit reached) ends
// start-up with a line and status 1, not with an exception out of main.
TEST(Binary, ExitsWithStatusOneAndALineWhenNoThreadCanBeMade) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  chmod(cwd.path().c_str(), 0777);
  // The process itself uses up a limit of one.
  ServerProcess server(cwd.path(), true, -1, -1, {}, FERNWICK_SERVER_BINARY, 1);
  EXPECT_EQ(server.exitCode(), 1) << server.err();
  EXPECT_NE(server.err().find("Failed to start "), std::string::npos) << server.err();
  EXPECT_EQ(server.out(), "");
}

struct Online {
  std::unique_ptr<TestClient> client;
  int32_t id;
  int32_t x, y;
};

// Three players registered, each moved away from the start, the moves seen applied.
void joinThreeAndMove(std::vector<Online>& online) {
  for (int i = 0; i < 3; ++i) {
    auto client = TestClient::connect("127.0.0.1", kPort);
    ASSERT_TRUE(client);
    auto welcome = client->authenticate(build::registration(fmt::format("p{}", i), "pw"));
    ASSERT_TRUE(welcome && welcome->auth_success());
    online.push_back({std::move(client), welcome->player_id(), 100 * (i + 1), -7 * i});
  }
  for (auto& p : online) ASSERT_TRUE(p.client->send(build::batch(p.id, {build::move(p.x, p.y)})));
  ASSERT_TRUE(online[0].client->waitForSnapshot([&](const auto& m) {
    return std::all_of(online.begin(), online.end(),
                       [&](const Online& p) { return showsAt(m, p.id, p.x, p.y); });
  }));
}

std::vector<std::vector<std::string>> positionRows(const std::vector<Online>& online) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : online) {
    rows.push_back({std::to_string(p.id), std::to_string(p.x), std::to_string(p.y)});
  }
  return rows;
}

TEST(Binary, StopSignalsSaveEveryPlayerOnline) {
  ENTER_OWN_NETWORK(ns);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir cwd;
    ServerProcess server(cwd.path());
    ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
    std::vector<Online> online;
    ASSERT_NO_FATAL_FAILURE(joinThreeAndMove(online));

    server.signal(sig);
    EXPECT_EQ(server.exitCode(), 0);
    auto lines = server.logLines();
    EXPECT_EQ(messageOf(lines.back()), "Shutting down: saved the positions of 3 players online");
    EXPECT_EQ(query(cwd.file("fernwick.db"), "SELECT player_id, x, y FROM player_states ORDER BY player_id"),
              positionRows(online));
    for (auto& p : online) EXPECT_TRUE(p.client->waitForClose());
  }
}

// Saves that fail at a stop are tried again, one by one, for 10 s: what the
// file takes meanwhile lands. If positions are still not saved by then, the
// log says how many and the process exits with status 1.
TEST(Binary, AStopRetriesFailedSavesAndExitsWithOneWhenSomeNeverLand) {
  ENTER_OWN_NETWORK(ns);
  for (bool refusedForGood : {false, true}) {
    SCOPED_TRACE(refusedForGood ? "one position refused for good" : "refused for a moment");
    TempDir cwd;
    const std::string db = cwd.file("fernwick.db");
    ServerProcess server(cwd.path());
    ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
    std::vector<Online> online;
    ASSERT_NO_FATAL_FAILURE(joinThreeAndMove(online));
    RawDb(db).exec(
        fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON player_states WHEN NEW.player_id = {} "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    online[1].id));

    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForLog("Failed to save the positions of 3 players online at shutdown: refused"));
    if (!refusedForGood) RawDb(db).exec("PRAGMA busy_timeout = 5000; DROP TRIGGER refuse");
    EXPECT_EQ(server.exitCode(kShutdownSaveRetry + kPatience), refusedForGood ? 1 : 0);
    EXPECT_EQ(messageOf(server.logLines().back()),
              refusedForGood ? "Shutting down: could not save the positions of 1 players: refused"
                             : "Shutting down: saved the positions of 3 players online");
    std::vector<Online> saved;
    for (auto& p : online) {
      if (!refusedForGood || p.id != online[1].id) saved.push_back(std::move(p));
    }
    EXPECT_EQ(query(db, "SELECT player_id, x, y FROM player_states ORDER BY player_id"), positionRows(saved));
  }
}

// A write still going at a stop ends before the process does: it never exits
// inside a transaction, leaving the file a hot journal to roll back. Here a
// registration's commit waits for a reader in another process.
TEST(Binary, AStopEndsTheStoreWritersTransactionBeforeTheProcessExits) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  const std::string db = cwd.file("fernwick.db");
  const std::string journal = db + "-journal";
  ServerProcess server(cwd.path());
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
  auto client = TestClient::connect("127.0.0.1", kPort);
  ASSERT_TRUE(client);
  {
    RawDb reader(db);
    reader.exec("BEGIN; SELECT count(*) FROM players");  // holds the file: no commit can end
    ASSERT_TRUE(client->send(build::auth(build::registration("ann", "pw"))));
    ASSERT_TRUE(eventually([&] { return access(journal.c_str(), F_OK) == 0; }))
        << "the registration never began to write";
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.exitCode(), 0) << server.err();
    EXPECT_LT(Clock::now() - signalled, kStoreWriterStopDeadline);
    EXPECT_NE(access(journal.c_str(), F_OK), 0) << "the process exited inside a transaction";
  }
  EXPECT_EQ(query(db, "SELECT count(*) FROM players"), (std::vector<std::vector<std::string>>{{"0"}}));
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
