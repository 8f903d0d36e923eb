// The real binary killed with SIGKILL in the middle of a burst of
// registrations and saves, again and again on the same store, on each
// backend: every account a client was welcomed to and every save the server
// had finished must be in the store afterwards, read by the engine itself
// (SQLite's file must also pass its integrity check).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "testing/postgres_server.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "tests/server_process.h"

namespace fernwick::test {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

constexpr int kRounds = 20;
// Rounds past kRounds while the kills have not yet met saves and handshakes
// under way, or too few saves have finished.
constexpr int kExtraRounds = 20;
constexpr int kClients = 24;

struct Account {
  std::string name;
  int32_t id = 0;
};

// What the clients of all rounds saw, and what the file must therefore hold.
struct Expected {
  std::map<std::string, int32_t> accounts;  // every registration that was welcomed
  // Per player: the position of its last save known to be finished, and
  // positions sent since whose saves may or may not have finished.
  std::map<int32_t, std::pair<int32_t, int32_t>> saved;
  std::map<int32_t, std::set<std::pair<int32_t, int32_t>>> maybe;
};

// One round: clients register new accounts or log in to earlier ones, move,
// wait to see the move applied and leave (which saves), over and over, until
// the server is killed.
class Round {
 public:
  Round(int round, const std::vector<Account>& earlier) : round_(round), earlier_(earlier) {}

  void client(int c) {
    for (int cycle = 0;; ++cycle) {
      std::unique_ptr<client::Client> client;
      {
        // Connections are made only while the server lives, so none fails.
        std::shared_lock alive(alive_);
        if (killed_) return;
        const int n = round_ * 1000 + c * 20 + cycle;  // one source address per registration
        auto connected = client::Client::connect(
            "127.0.0.1", kPort,
            {.replyTimeout = 3000ms, .bindAddress = fmt::format("127.2.{}.{}", n / 250, n % 250 + 1)});
        if (!connected.ok()) {
          ADD_FAILURE() << "connect: " << connected.message();
          return;
        }
        client = std::move(connected).value();
      }
      // Every third session logs in to an account of an earlier round, one
      // session per account in a round, so no session displaces another.
      Account account{fmt::format("r{}c{}n{}", round_, c, cycle)};
      bool login = false;
      if (!earlier_.empty() && (c + cycle) % 3 == 0) {
        const Account& old =
            earlier_[(static_cast<size_t>(c) * 7 + static_cast<size_t>(cycle)) % earlier_.size()];
        std::lock_guard lock(mu_);
        login = claimed_.insert(old.name).second;
        if (login) account = old;
      }
      const std::string password = "pw-" + account.name;
      auto welcome =
          login ? client->logIn(account.name, password) : client->registerAccount(account.name, password);
      if (!welcome.ok()) {
        std::lock_guard lock(mu_);
        ++cutOff;
        return;
      }
      account.id = welcome->playerID;
      const int32_t x = round_ * 100 + c, y = -cycle;
      if (!login) {
        std::lock_guard lock(mu_);
        registered.push_back(account);
        changed_.notify_all();
      }
      if (!client->move(x, y).ok() || !moveShown(*client)) return;
      {
        std::lock_guard lock(mu_);
        leaving[account.id] = {x, y};
        changed_.notify_all();
      }
      // Waits (up to the reply timeout) for the server to close.
      if (!client->disconnect().ok()) return;
    }
  }

  // Waits until n accounts were welcomed, or n sessions have begun to leave.
  void waitForWelcomes(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 3000ms, [&] { return registered.size() >= n; });
  }
  void waitForLeaving(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 3000ms, [&] { return leaving.size() >= n; });
  }

  // Whether the client saw its move within 3 s; false, quietly, when the
  // kill ended the connection first.
  static bool moveShown(client::Client& c) {
    auto deadline = std::chrono::steady_clock::now() + 3000ms;
    while (!c.applied()) {
      auto snap = c.nextSnapshot(100ms);
      if (!snap.ok() && snap.code() != StatusCode::kTimedOut) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  void kill(ServerProcess& server) {
    std::unique_lock dead(alive_);
    killed_ = true;
    server.signal(SIGKILL);
  }

  // Read once the clients are done.
  std::vector<Account> registered;
  std::map<int32_t, std::pair<int32_t, int32_t>> leaving;  // sent DISCONNECT from here
  int cutOff = 0;                                          // handshakes the kill cut off

 private:
  const int round_;
  const std::vector<Account>& earlier_;
  std::shared_mutex alive_;
  bool killed_ = false;  // guarded by alive_
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> claimed_;  // guarded by mu_
};

// "Player 12 (name) disconnected" is logged once the player's save returned.
// The kill may cut the last line short: only whole lines count.
std::set<int32_t> finishedSaves(const std::string& log) {
  std::set<int32_t> ids, failed;
  for (const std::string& line : linesOf(log.substr(0, log.rfind('\n') + 1))) {
    const std::string message = messageOf(line);
    int32_t id = 0;
    if (std::sscanf(message.c_str(), "Error saving state for player %d:", &id) == 1) failed.insert(id);
    if (message.ends_with(") disconnected") && std::sscanf(message.c_str(), "Player %d (", &id) == 1) {
      ids.insert(id);
    }
  }
  for (int32_t id : failed) ids.erase(id);
  return ids;
}

// Where the rounds' servers keep the store, and its rows as the engine
// reads them.
class Store {
 public:
  virtual ~Store() = default;
  // The server's flags for it.
  virtual std::vector<std::string> flags() const = 0;
  // Fails the test when the engine finds the store damaged.
  virtual void checkWhole() {}
  virtual Rows rows(const std::string& sql) = 0;
};

// fernwick.db in the servers' working directory.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> flags() const override { return {}; }
  void checkWhole() override { EXPECT_EQ(RawDb(path_).rows("PRAGMA integrity_check"), (Rows{{"ok"}})); }
  Rows rows(const std::string& sql) override { return RawDb(path_).rows(sql); }

 private:
  std::string path_;
};

// A database of its own on the test binary's PostgreSQL.
class PostgresStore final : public Store {
 public:
  PostgresStore(std::string url, std::string libpqUri)
      : url_(std::move(url)), libpqUri_(std::move(libpqUri)) {}
  std::vector<std::string> flags() const override { return {"--db", url_}; }
  Rows rows(const std::string& sql) override { return RawPostgres(libpqUri_).rows(sql); }

 private:
  std::string url_, libpqUri_;
};

enum class Backend { kSqlite, kPostgres };

class Crash : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() != Backend::kPostgres) return;
    if (!PostgresServer::findBinaries()) GTEST_SKIP() << postgresMissing();
    // Started here, on the main thread, before the test enters its network.
    ASSERT_NE(sharedPostgres(), nullptr) << "the test PostgreSQL server did not start";
  }

  std::unique_ptr<Store> openStore(const TempDir& cwd) {
    if (GetParam() == Backend::kSqlite) return std::make_unique<SqliteStore>(cwd.file("fernwick.db"));
    PostgresServer& postgres = *sharedPostgres();
    const std::string name = postgres.freshDatabaseName();
    if (name.empty()) return nullptr;
    return std::make_unique<PostgresStore>(postgres.url(name), postgres.uri(name));
  }
};

TEST_P(Crash, KilledInABurstLosesNoWelcomedAccountAndNoFinishedSave) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  std::unique_ptr<Store> store = openStore(cwd);
  ASSERT_NE(store, nullptr);
  Expected expected;
  std::vector<Account> accounts;
  int64_t savesChecked = 0;
  int unfinished = 0;  // saves the kill cut off
  int cutOff = 0;      // handshakes, likewise
  int kills = 0;

  // A kill that met no save or no handshake under way proves less, and so
  // do rounds where few saves finished before the kills, but nothing is
  // wrong: such rounds are made up for by more, every one of them checked
  // as the first were.
  const auto provenEnough = [&] {
    return unfinished > 0 && cutOff > 0 && expected.saved.size() > static_cast<size_t>(kClients);
  };
  for (int r = 0; r < kRounds || (!provenEnough() && r < kRounds + kExtraRounds); ++r) {
    SCOPED_TRACE(fmt::format("round {}", r));
    ++kills;
    ServerProcess server(cwd.path(), false, -1, -1, store->flags());
    ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n")) << server.err();
    Round round(r, accounts);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back([&round, c] { round.client(c); });
    // In the middle of the first registrations, or of the saves after the
    // first tick, at a different point each time.
    const int step = (r / 2) % 10;
    if (r % 2 == 0) {
      round.waitForLeaving(1 + static_cast<size_t>(step));
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * step));
    } else {
      round.waitForWelcomes(1 + static_cast<size_t>(step));
    }
    round.kill(server);
    for (auto& t : clients) t.join();
    ASSERT_TRUE(server.waitExit().has_value());

    cutOff += round.cutOff;
    for (const Account& a : round.registered) expected.accounts[a.name] = a.id;
    accounts.insert(accounts.end(), round.registered.begin(), round.registered.end());
    const std::set<int32_t> finished = finishedSaves(server.err());
    for (const auto& [id, position] : round.leaving) {
      if (finished.count(id) != 0) {
        expected.saved[id] = position;
        expected.maybe.erase(id);
      } else {
        expected.maybe[id].insert(position);
        ++unfinished;
      }
    }
    for (int32_t id : finished) EXPECT_EQ(round.leaving.count(id), 1u) << "player " << id;

    store->checkWhole();
    std::map<std::string, int32_t> stored;
    for (const auto& row : store->rows("SELECT username, id FROM players"))
      stored[row[0]] = std::stoi(row[1]);
    for (const auto& [name, id] : expected.accounts) {
      auto it = stored.find(name);
      ASSERT_NE(it, stored.end()) << name << " was welcomed but is not in the store";
      EXPECT_EQ(it->second, id) << name;
    }
    std::map<int32_t, std::pair<int32_t, int32_t>> positions;
    for (const auto& row : store->rows("SELECT player_id, x, y FROM player_states")) {
      positions[std::stoi(row[0])] = {std::stoi(row[1]), std::stoi(row[2])};
    }
    for (const auto& [id, position] : expected.saved) {
      auto it = positions.find(id);
      ASSERT_NE(it, positions.end()) << "player " << id << ": a finished save is not in the store";
      // A later save that was still under way may have landed as well.
      if (it->second != position) {
        EXPECT_EQ(expected.maybe[id].count(it->second), 1u) << "player " << id;
      }
      ++savesChecked;
    }
  }
  // The kills must have met registrations and saves under way to prove anything.
  EXPECT_GT(unfinished, 0);
  EXPECT_GT(cutOff, 0);
  EXPECT_GT(expected.saved.size(), static_cast<size_t>(kClients));
  std::printf(
      "%d kills: %zu accounts, %zu players' finished saves (%lld checks); cut off: %d saves, "
      "%d handshakes\n",
      kills, expected.accounts.size(), expected.saved.size(), static_cast<long long>(savesChecked),
      unfinished, cutOff);
}

INSTANTIATE_TEST_SUITE_P(Backends, Crash, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return p.param == Backend::kSqlite ? "sqlite" : "postgres";
                         });

}  // namespace
}  // namespace fernwick::test
