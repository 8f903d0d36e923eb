// The real binary on PostgreSQL when the database goes away: stopped for
// 20 s under a thousand moving players and others logging in, out and
// registering; stopped while the binary is asked to stop; and its sessions
// ended by the database under it. The tick must not notice, logins must fail
// quickly and plainly and work again as soon as the database is back, and
// every save made meanwhile must land once it is, none older after a newer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client.h"
#include "common/clock.h"
#include "db/postgres/connection.h"
#include "db/save_keeper.h"
#include "server/limits.h"
#include "testing/builders.h"
#include "testing/postgres_server.h"
#include "testing/prometheus_text.h"
#include "testing/test_client.h"
#include "testing/ws_client.h"
#include "tests/dos_support.h"
#include "tests/server_process.h"

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Position = std::pair<int32_t, int32_t>;

constexpr uint16_t kWebPort = 8080;
constexpr int kSteadyPlayers = 1000;
// Of them, these leave in the middle of the outage, and the first half of
// those come back as soon as the database does.
constexpr int kLeavers = 100;
constexpr int kRejoiners = kLeavers / 2;
constexpr int kChurners = 6;
constexpr auto kOutage = 20s;
// A store call gives up after db::postgres::kPostgresTimeout; the client's
// side of the round trip (its reply and the server's thread, on a loaded
// machine) gets this much more.
constexpr auto kFailMargin = 1s;
// Logins and registrations work again this soon after the database is back.
constexpr auto kRecovery = 2s;
// How long the test looks for saves to land: a save kept during the outage
// that were left to its back-off would land within db::kSaveRetryMost.
constexpr auto kLanding = db::kSaveRetryMost + 5s;

// A source address of its own for each connection: the binary counts
// registrations and failed logins per address, and these tests are not
// about that.
std::string sourceAddress(int n) {
  return fmt::format("127.{}.{}.{}", 20 + n / 62500, n / 250 % 250, n % 250 + 1);
}

int64_t wallNanos() { return wallNowNanos(); }

// The server in the test's network namespace on a fresh database of the
// binary's PostgreSQL, with the web listener for its figures.
struct StoreServer {
  std::string dbname;
  std::string libpqUri;  // for reading the tables directly
  TempDir cwd;
  std::unique_ptr<ServerProcess> process;

  bool start(PostgresServer& postgres) {
    dbname = postgres.freshDatabaseName();
    if (dbname.empty()) return false;
    libpqUri = postgres.uri(dbname);
    process =
        std::make_unique<ServerProcess>(cwd.path(), false, -1, -1,
                                        std::vector<std::string>{"--db", postgres.url(dbname), "--web",
                                                                 fmt::format("127.0.0.1:{}", kWebPort)});
    return process->waitForOutput("Server is listening on port :6969\n");
  }
};

// Every stored position, read over libpq.
std::map<int32_t, Position> storedPositions(const std::string& uri) {
  std::map<int32_t, Position> positions;
  for (const auto& row : RawPostgres(uri).rows("SELECT player_id, x, y FROM player_states")) {
    positions[std::stoi(row[0])] = {std::stoi(row[1]), std::stoi(row[2])};
  }
  return positions;
}

// A figure of the server's /metrics; nullopt when the page did not come.
std::optional<double> figure(std::string_view name) {
  HttpReply reply = httpGet(kWebPort, "/metrics");
  if (reply.status != 200) return std::nullopt;
  auto page = parsePrometheusText(reply.body);
  if (!page.ok()) return std::nullopt;
  return page->value(name);
}

// The tick durations' histogram as the page has it, for a failure's message.
std::string tickDurations() {
  HttpReply reply = httpGet(kWebPort, "/metrics");
  auto page = parsePrometheusText(reply.body);
  if (!page.ok()) return "no figures: " + page.message();
  auto family = page->families.find("fernwick_tick_duration_seconds");
  if (family == page->families.end()) return "no tick durations";
  std::string text = "ticks by duration:";
  for (const PromSample& sample : family->second.samples) {
    auto le = sample.labels.find("le");
    if (le != sample.labels.end()) text += fmt::format(" <={}s: {}", le->second, sample.value);
  }
  return text;
}

// The players named by the server's log lines "<prefix><id>: ...".
std::set<int32_t> playersLogged(const ServerProcess& server, std::string_view prefix) {
  std::set<int32_t> ids;
  for (const std::string& line : server.logLines()) {
    const std::string message = messageOf(line);
    if (!message.starts_with(prefix)) continue;
    const size_t colon = message.find(':', prefix.size());
    if (colon != std::string::npos)
      ids.insert(std::stoi(message.substr(prefix.size(), colon - prefix.size())));
  }
  return ids;
}

// Reads and drops what the server sends to many connections, so that their
// snapshots never back up, and counts the connections the server ended
// that were not leaving.
class Drain {
 public:
  Drain() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    ::close(epoll_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  void add(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    EXPECT_EQ(epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event), 0);
  }
  // The connection is about to leave: its end is expected.
  void leave(int fd) {
    std::lock_guard lock(mu_);
    leaving_.insert(fd);
  }
  int dropped() const { return dropped_; }

 private:
  void run() {
    std::vector<char> buffer(1 << 16);
    epoll_event events[256];
    while (!stop_) {
      const int n = epoll_wait(epoll_, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard lock(mu_);
        if (leaving_.count(fd) == 0) ++dropped_;
      }
    }
  }

  const int epoll_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> leaving_;  // guarded by mu_
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// A player that only watches, reading every snapshot on a thread of its own;
// tests wait on it for the world to show what they sent.
class Observer {
 public:
  explicit Observer(std::unique_ptr<client::Client> c) : client_(std::move(c)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Observer() { stop(); }
  // Before the server stops: its end is no failure then.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Waits for a snapshot read after this call in which pred holds.
  bool waitFor(const std::function<bool(const client::Snapshot&)>& pred, Millis timeout = kPatience) {
    std::unique_lock lock(mu_);
    const uint64_t after = count_;
    return changed_.wait_for(lock, timeout, [&] { return count_ > after && pred(latest_); });
  }
  bool showsAt(const std::map<int32_t, Position>& where, Millis timeout = kPatience) {
    return waitFor(
        [&](const client::Snapshot& s) {
          for (const auto& [id, position] : where) {
            const client::Player* p = s.find(id);
            if (p == nullptr || p->x != position.first || p->y != position.second) return false;
          }
          return true;
        },
        timeout);
  }

 private:
  void run() {
    while (!stop_) {
      auto snapshot = client_->nextSnapshot(100ms);
      if (!snapshot.ok()) {
        if (snapshot.code() == StatusCode::kTimedOut) continue;
        ADD_FAILURE() << "the observer's connection ended: " << snapshot.message();
        return;
      }
      std::lock_guard lock(mu_);
      latest_ = std::move(snapshot).value();
      ++count_;
      changed_.notify_all();
    }
  }

  std::unique_ptr<client::Client> client_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  client::Snapshot latest_;  // guarded by mu_
  uint64_t count_ = 0;       // guarded by mu_
  std::thread thread_;
};

std::atomic<int> nextSource{0};

Result<std::unique_ptr<client::Client>> connectClient() {
  return client::Client::connect("127.0.0.1", kPort, {.bindAddress = sourceAddress(nextSource++)});
}

// Polls c's snapshots until its last move shows; false when it does not
// within the patience or the connection ends.
bool moveShown(client::Client& c, Millis patience = 5000ms) {
  const auto deadline = Clock::now() + patience;
  while (!c.applied()) {
    auto snap = c.nextSnapshot(100ms);
    if (!snap.ok() && snap.code() != StatusCode::kTimedOut) return false;
    if (Clock::now() > deadline) return false;
  }
  return true;
}

// Reads snapshots for a while, as a player that stays does.
void stay(client::Client& c, Millis howLong) {
  const auto until = Clock::now() + howLong;
  while (Clock::now() < until) (void)c.nextSnapshot(100ms);
}

// A login or registration and how it went.
struct Attempt {
  Clock::time_point began, ended;
  bool registering = false;
  bool ok = false;
  StatusCode code = StatusCode::kOk;
  std::string message;
};

// Players that log in, move, stay a while and leave, or register, over and
// over on a few threads, each an account of its own at a time.
class Churn {
 public:
  ~Churn() { stop(); }
  void start() {
    for (int t = 0; t < kChurners; ++t) threads_.emplace_back([this, t] { run(t); });
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Read once stopped.
  std::vector<Attempt> attempts;
  std::map<int32_t, Position> left;  // each account's position when it last left, seen applied
  std::vector<std::pair<int32_t, Position>> welcomedElsewhere;  // a welcome not where it left
  int unshownMoves = 0;

 private:
  void run(int t) {
    std::vector<std::pair<std::string, int32_t>> mine;
    for (int cycle = 0; !stop_; ++cycle) {
      const bool login = !mine.empty() && cycle % 2 == 1;
      const std::pair<std::string, int32_t> account =
          login ? mine[static_cast<size_t>(cycle / 2) % mine.size()]
                : std::pair<std::string, int32_t>{fmt::format("churn{}n{}", t, cycle), 0};
      auto connected = connectClient();
      if (!connected.ok()) {
        ADD_FAILURE() << "connect: " << connected.message();
        return;
      }
      client::Client& c = *connected.value();
      Attempt attempt;
      attempt.began = Clock::now();
      attempt.registering = !login;
      auto welcome = login ? c.logIn(account.first, "pw") : c.registerAccount(account.first, "pw");
      attempt.ended = Clock::now();
      attempt.ok = welcome.ok();
      if (!welcome.ok()) {
        attempt.code = welcome.code();
        attempt.message = welcome.message();
      }
      {
        std::lock_guard lock(mu_);
        attempts.push_back(attempt);
      }
      if (!welcome.ok()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      const int32_t id = welcome->playerID;
      if (!login) mine.emplace_back(account.first, id);
      {
        std::lock_guard lock(mu_);
        auto it = left.find(id);
        if (login && it != left.end() && it->second != Position{welcome->x, welcome->y})
          welcomedElsewhere.emplace_back(id, Position{welcome->x, welcome->y});
      }
      const Position to{5000 + t, cycle};
      if (!c.move(to.first, to.second).ok() || !moveShown(c)) {
        // Its stored position is unknown from now on.
        std::lock_guard lock(mu_);
        ++unshownMoves;
        left.erase(id);
        std::erase_if(mine, [id](const auto& a) { return a.second == id; });
        continue;
      }
      stay(c, std::chrono::milliseconds(300 * (cycle % 4)));
      {
        std::lock_guard lock(mu_);
        left[id] = to;
      }
      (void)c.disconnect();
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The thousand players that stay and move: registered, then moved every
// half tick by one thread, their snapshots dropped by a Drain.
struct Steady {
  std::unique_ptr<TestClient> client;
  int32_t id = 0;
  std::atomic<bool> moving{true};
  std::atomic<int32_t> x{0};
  int32_t y = 0;
  Position last() const { return {x.load(), y}; }
};

class Movers {
 public:
  explicit Movers(std::vector<Steady>& players) : players_(players) {
    thread_ = std::thread([this] { run(); });
  }
  ~Movers() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until a whole pass of moves has gone by, so that players whose
  // moving was turned off have been sent their last.
  void waitForPass() {
    const uint64_t from = passes_;
    while (passes_ < from + 2) std::this_thread::sleep_for(10ms);
  }
  int failedSends() const { return failed_; }

 private:
  void run() {
    for (int32_t step = 1; !stop_; ++step) {
      for (Steady& p : players_) {
        if (!p.moving) continue;
        // The read-mark of now: the chat lines of the past are not sent back.
        if (!p.client->send(build::batch(p.id, {build::move(step, p.y)}, wallNanos()))) {
          ++failed_;
          continue;
        }
        p.x = step;
      }
      ++passes_;
      std::this_thread::sleep_for(300ms);
    }
  }

  std::vector<Steady>& players_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> passes_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// Keeps the binary's PostgreSQL running for the tests after this one,
// whatever this one does to it.
struct RestartAtEnd {
  PostgresServer& postgres;
  ~RestartAtEnd() {
    if (!postgres.running()) {
      EXPECT_TRUE(postgres.start());
    }
  }
};

class PostgresOutage : public PostgresTest {};

TEST_F(PostgresOutage, TheTickMissesNothingLoginsFailFastAndEverySaveLandsAfterTheReturn) {
  ENTER_OWN_NETWORK(ns);
  ASSERT_GE(raiseOpenFileLimit(), static_cast<uint64_t>(kSteadyPlayers) * 2 + 512);
  RestartAtEnd restart{postgres()};
  StoreServer server;
  ASSERT_TRUE(server.start(postgres())) << server.process->err();
  ServerProcess& process = *server.process;

  // The thousand, registered on a few threads at once.
  std::vector<Steady> steady(kSteadyPlayers);
  Drain drain;
  {
    std::vector<std::thread> registering;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      registering.emplace_back([&] {
        for (int i = next++; i < kSteadyPlayers; i = next++) {
          Steady& p = steady[static_cast<size_t>(i)];
          p.client = TestClient::connect("127.0.0.1", kPort, ClientOptions{sourceAddress(nextSource++), 0});
          if (!p.client) return;
          auto welcome = p.client->authenticate(build::registration(fmt::format("steady{}", i), "pw"));
          if (!welcome || !welcome->auth_success()) {
            ADD_FAILURE() << "steady" << i << ": " << (welcome ? welcome->error_message() : "no reply");
            return;
          }
          p.id = welcome->player_id();
          p.y = i;
          drain.add(p.client->fd());
        }
      });
    }
    for (auto& t : registering) t.join();
  }
  ASSERT_FALSE(HasFailure());
  auto watcher = connectClient();
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  ASSERT_TRUE(watcher.value()->registerAccount("observer", "pw").ok());
  Observer observer(std::move(watcher).value());
  {
    auto probe = connectClient();
    ASSERT_TRUE(probe.ok()) << probe.message();
    ASSERT_TRUE(probe.value()->registerAccount("probe", "pw").ok());
    ASSERT_TRUE(probe.value()->disconnect().ok());
  }

  Movers movers(steady);
  Churn churn;
  churn.start();
  std::this_thread::sleep_for(2s);
  const std::optional<double> ticksBefore = figure("fernwick_ticks_total");
  const std::optional<double> missedBefore = figure("fernwick_ticks_missed_total");
  ASSERT_TRUE(ticksBefore && missedBefore);
  const auto figuresBefore = Clock::now();

  // The outage.
  const auto stopBegan = Clock::now();
  ASSERT_TRUE(postgres().stop());
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(kOutage / 2);
  // Half way through, a hundred players leave, each where the world shows it.
  std::map<int32_t, Position> leaverPositions;
  for (int i = 0; i < kLeavers; ++i) steady[static_cast<size_t>(i)].moving = false;
  movers.waitForPass();
  for (int i = 0; i < kLeavers; ++i)
    leaverPositions[steady[static_cast<size_t>(i)].id] = steady[static_cast<size_t>(i)].last();
  ASSERT_TRUE(observer.showsAt(leaverPositions));
  for (int i = 0; i < kLeavers; ++i) {
    Steady& p = steady[static_cast<size_t>(i)];
    drain.leave(p.client->fd());
    EXPECT_TRUE(p.client->send(build::batch(p.id, {build::disconnect()})));
  }
  std::this_thread::sleep_for(kOutage - (Clock::now() - stopped));
  const auto startBegan = Clock::now();
  ASSERT_TRUE(postgres().start());
  const auto back = Clock::now();
  // The saves kept meanwhile land as soon as the database takes a
  // connection again (those of the players who stay away are watched: the
  // others race them with newer saves below).
  std::optional<Clock::duration> keptLanded;
  std::thread landing([&] {
    std::map<int32_t, Position> kept;
    for (int i = kRejoiners; i < kLeavers; ++i)
      kept.insert(*leaverPositions.find(steady[static_cast<size_t>(i)].id));
    while (Clock::now() - back < kLanding) {
      const std::map<int32_t, Position> now = storedPositions(server.libpqUri);
      if (std::all_of(kept.begin(), kept.end(), [&](const auto& k) {
            auto it = now.find(k.first);
            return it != now.end() && it->second == k.second;
          })) {
        keptLanded = Clock::now() - back;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // How soon a registration and a login work again.
  const auto firstSuccess = [&](const std::function<client::LoginResult(client::Client&)>& attempt) {
    for (;;) {
      auto c = connectClient();
      if (c.ok() && attempt(*c.value()).ok()) return Clock::now() - back;
      if (Clock::now() - back > kPatience) return Clock::duration(kPatience);
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto registeredAgain =
      firstSuccess([](client::Client& c) { return c.registerAccount("after-the-outage", "pw"); });
  const auto loggedInAgain = firstSuccess([](client::Client& c) { return c.logIn("probe", "pw"); });
  EXPECT_LE(registeredAgain, kRecovery);
  EXPECT_LE(loggedInAgain, kRecovery);

  // Half the leavers come back at once: each is welcomed where it left,
  // though its save may not have landed yet, and leaves again from
  // elsewhere, racing the retries of its older save.
  std::map<int32_t, Position> expectedLeavers = leaverPositions;
  {
    std::mutex mu;
    std::vector<std::thread> rejoining;
    for (int t = 0; t < 5; ++t) {
      rejoining.emplace_back([&, t] {
        for (int i = t; i < kRejoiners; i += 5) {
          const Steady& p = steady[static_cast<size_t>(i)];
          auto c = connectClient();
          ASSERT_TRUE(c.ok()) << c.message();
          auto welcome = c.value()->logIn(fmt::format("steady{}", i), "pw");
          ASSERT_TRUE(welcome.ok()) << "steady" << i << ": " << welcome.message();
          EXPECT_EQ((Position{welcome->x, welcome->y}), leaverPositions.at(p.id)) << "steady" << i;
          const Position to{-7, -i};
          ASSERT_TRUE(c.value()->move(to.first, to.second).ok());
          ASSERT_TRUE(moveShown(*c.value())) << "steady" << i;
          EXPECT_TRUE(c.value()->disconnect().ok());
          std::lock_guard lock(mu);
          expectedLeavers[p.id] = to;
        }
      });
    }
    for (auto& t : rejoining) t.join();
  }

  landing.join();
  ASSERT_TRUE(keptLanded.has_value()) << "the saves kept during the outage did not land";
  EXPECT_LE(*keptLanded, kRecovery);

  // Every save made during the outage lands, the newer ones of who came
  // back in their place.
  std::map<int32_t, Position> stored;
  const auto landed = [&] {
    stored = storedPositions(server.libpqUri);
    return std::all_of(expectedLeavers.begin(), expectedLeavers.end(), [&](const auto& e) {
      auto it = stored.find(e.first);
      return it != stored.end() && it->second == e.second;
    });
  };
  EXPECT_TRUE(eventually(landed, std::chrono::duration_cast<Millis>(kLanding)));
  for (const auto& [id, position] : expectedLeavers) {
    auto it = stored.find(id);
    ASSERT_NE(it, stored.end()) << "player " << id << ": the save made during the outage never landed";
    EXPECT_EQ(it->second, position) << "player " << id;
  }
  // Each leaver's save was made while the database was away.
  const std::set<int32_t> failedSaves = playersLogged(process, "Error saving state for player ");
  for (int i = 0; i < kLeavers; ++i) {
    EXPECT_EQ(failedSaves.count(steady[static_cast<size_t>(i)].id), 1u) << "steady" << i;
  }

  std::this_thread::sleep_for(2s);  // the churn goes on a while with the database back
  churn.stop();
  movers.stop();
  const std::optional<double> ticksAfter = figure("fernwick_ticks_total");
  const std::optional<double> missedAfter = figure("fernwick_ticks_missed_total");
  const auto figuresAfter = Clock::now();
  ASSERT_TRUE(ticksAfter && missedAfter);
  const std::string durations = tickDurations();
  EXPECT_EQ(*missedAfter, *missedBefore) << "the tick missed firings; " << durations;
  // And it ran all along: a tick per period, less one at either end.
  const double periods = std::chrono::duration<double>(figuresAfter - figuresBefore) / 600ms;
  EXPECT_GE(*ticksAfter - *ticksBefore, periods - 2);
  EXPECT_EQ(drain.dropped(), 0) << "the server ended players' connections";
  EXPECT_EQ(movers.failedSends(), 0);

  // The logins and registrations: before and well after the outage each
  // worked; during it each failed within the timeout, as a refusal of the
  // store, with its text.
  EXPECT_EQ(churn.unshownMoves, 0);
  int duringOutage = 0;
  std::set<std::string> texts;
  for (const Attempt& a : churn.attempts) {
    if (a.ended < stopBegan || a.began > back + kRecovery) {
      EXPECT_TRUE(a.ok) << (a.registering ? "registration: " : "login: ") << a.message;
    }
    if (a.began > stopped && a.ended < startBegan) {
      ++duringOutage;
      EXPECT_FALSE(a.ok);
    }
    if (!a.ok) {
      EXPECT_LE(a.ended - a.began, db::postgres::kPostgresTimeout + kFailMargin);
      EXPECT_EQ(a.code, StatusCode::kStore) << a.message;
      EXPECT_FALSE(a.message.empty());
      texts.insert(a.message);
    }
  }
  EXPECT_GT(duringOutage, kChurners);
  // A login welcomed somewhere else than where its player last left is
  // right only when the position could not be read.
  const std::set<int32_t> unloaded = playersLogged(process, "Error loading state for player ");
  for (const auto& [id, at] : churn.welcomedElsewhere) {
    EXPECT_EQ(unloaded.count(id), 1u)
        << "player " << id << " was welcomed at (" << at.first << ", " << at.second << "), not where it left";
  }

  // Everyone still online is where the world last showed them; a stop
  // saves them all.
  std::map<int32_t, Position> online;
  for (int i = kLeavers; i < kSteadyPlayers; ++i)
    online[steady[static_cast<size_t>(i)].id] = steady[static_cast<size_t>(i)].last();
  ASSERT_TRUE(observer.showsAt(online));
  observer.stop();
  process.signal(SIGTERM);
  EXPECT_EQ(process.exitCode(), 0);
  EXPECT_TRUE(messageOf(process.logLines().back()).starts_with("Shutting down: saved the positions of "))
      << process.logLines().back();

  // Nothing older landed after a newer, here or at the stop.
  std::map<int32_t, Position> expected = churn.left;
  expected.insert(online.begin(), online.end());
  expected.insert(expectedLeavers.begin(), expectedLeavers.end());
  stored = storedPositions(server.libpqUri);
  for (const auto& [id, position] : expected) {
    auto it = stored.find(id);
    ASSERT_NE(it, stored.end()) << "player " << id << " has no stored position";
    EXPECT_EQ(it->second, position) << "player " << id;
  }

  std::printf(
      "outage of %lld s: %zu logins and registrations (%d during it), %zu churned players; registrations "
      "again after %.0f ms, logins after %.0f ms; the kept saves landed %.0f ms after the return; the "
      "failures said:\n",
      static_cast<long long>(kOutage.count()), churn.attempts.size(), duringOutage, churn.left.size(),
      std::chrono::duration<double, std::milli>(registeredAgain).count(),
      std::chrono::duration<double, std::milli>(loggedInAgain).count(),
      std::chrono::duration<double, std::milli>(*keptLanded).count());
  for (const std::string& text : texts) std::printf("  %s\n", text.c_str());
  std::printf("%s\n", durations.c_str());
}

// A player registered and moved away from the start, the move seen applied.
struct Moved {
  std::unique_ptr<client::Client> client;
  int32_t id = 0;
  Position at;
};

Moved registerAndMove(const std::string& name, Position to) {
  Moved m;
  auto c = connectClient();
  if (!c.ok()) {
    ADD_FAILURE() << "connect: " << c.message();
    return m;
  }
  m.client = std::move(c).value();
  auto welcome = m.client->registerAccount(name, "pw");
  if (!welcome.ok()) {
    ADD_FAILURE() << name << ": " << welcome.message();
    m.client.reset();
    return m;
  }
  m.id = welcome->playerID;
  m.at = to;
  EXPECT_TRUE(m.client->move(to.first, to.second).ok());
  EXPECT_TRUE(moveShown(*m.client)) << name;
  return m;
}

// A stop signal while the database is away: the saves of everyone online,
// and one kept from a player who left during the outage, are tried for the
// shutdown's patience, then the process says how many positions it could
// not save and exits with 1, as it does on SQLite.
TEST_F(PostgresOutage, AStopDuringTheOutageRetriesThenExitsWithOneNamingTheUnsaved) {
  ENTER_OWN_NETWORK(ns);
  RestartAtEnd restart{postgres()};
  StoreServer server;
  ASSERT_TRUE(server.start(postgres())) << server.process->err();
  ServerProcess& process = *server.process;
  constexpr int kOnline = 5;
  std::vector<Moved> online;
  for (int i = 0; i < kOnline; ++i) online.push_back(registerAndMove(fmt::format("p{}", i), {10 + i, -i}));
  Moved leaver = registerAndMove("leaver", {-3, 3});
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(postgres().stop());
  const std::string keptLine = fmt::format("Error saving state for player {}: ", leaver.id);
  EXPECT_TRUE(leaver.client->disconnect().ok());
  ASSERT_TRUE(process.waitForLog(keptLine));
  const auto signalled = Clock::now();
  process.signal(SIGTERM);
  ASSERT_TRUE(process.waitForLog(
      fmt::format("Failed to save the positions of {} players online at shutdown: ", kOnline)));
  EXPECT_EQ(process.exitCode(kShutdownSaveRetry + kPatience), 1);
  EXPECT_GE(Clock::now() - signalled, kShutdownSaveRetry);
  // The text is the store's, as on the failed save of the player who left.
  std::string storeText;
  for (const std::string& line : process.logLines()) {
    const std::string message = messageOf(line);
    if (message.starts_with(keptLine)) storeText = message.substr(keptLine.size());
  }
  EXPECT_FALSE(storeText.empty());
  EXPECT_EQ(
      messageOf(process.logLines().back()),
      fmt::format("Shutting down: could not save the positions of {} players: {}", kOnline + 1, storeText));
}

// Sessions the database ends (pg_terminate_backend, as an operator or a
// failover does) are replaced without a restart: every login, registration
// and save right after works, again and again.
TEST_F(PostgresOutage, ConnectionsTheDatabaseEndsAreReplacedAtOnce) {
  ENTER_OWN_NETWORK(ns);
  StoreServer server;
  ASSERT_TRUE(server.start(postgres())) << server.process->err();
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  // Each thread's account and where it left it.
  std::vector<std::pair<std::string, Position>> accounts(kThreads);
  std::map<int32_t, Position> expected;
  std::mutex mu;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    if (round > 0) {
      EXPECT_GT(postgres().terminateBackends(server.dbname), 0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, round] {
        // The account of the round before, welcomed where it left.
        if (round > 0) {
          auto c = connectClient();
          ASSERT_TRUE(c.ok()) << c.message();
          auto welcome = c.value()->logIn(accounts[t].first, "pw");
          ASSERT_TRUE(welcome.ok()) << accounts[t].first << ": " << welcome.message();
          EXPECT_EQ((Position{welcome->x, welcome->y}), accounts[t].second);
          const Position to{round, 100 + t};
          ASSERT_TRUE(c.value()->move(to.first, to.second).ok());
          ASSERT_TRUE(moveShown(*c.value()));
          EXPECT_TRUE(c.value()->disconnect().ok());
          std::lock_guard lock(mu);
          expected[welcome->playerID] = to;
        }
        const std::string name = fmt::format("r{}t{}", round, t);
        Moved m = registerAndMove(name, {-round, 200 + t});
        if (!m.client) return;
        EXPECT_TRUE(m.client->disconnect().ok());
        std::lock_guard lock(mu);
        accounts[t] = {name, m.at};
        expected[m.id] = m.at;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_TRUE(eventually([&] { return storedPositions(server.libpqUri) == expected; }));
  // Not one call failed on a connection that was gone.
  EXPECT_TRUE(playersLogged(*server.process, "Error saving state for player ").empty())
      << server.process->err();
  EXPECT_TRUE(playersLogged(*server.process, "Error loading state for player ").empty())
      << server.process->err();
}

}  // namespace
}  // namespace fernwick::test
