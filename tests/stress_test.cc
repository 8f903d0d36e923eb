// Many clients at once against one server with a short tick: logins, moves,
// chat, takeovers and every way of leaving, all interleaved. Afterwards every
// session has ended and every account's stored position is the last move
// its client made. Meant to run under ThreadSanitizer as well. The first
// test's players are raw sockets, for they also reset their connections and
// send a move and DISCONNECT in one batch; the churning sessions of the
// second are library clients.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "testing/test_server.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 40;
constexpr int kMaxRounds = 25;
constexpr auto kBusyFor = std::chrono::seconds(8);

// One client's life: a thread of its own, one account, many sessions.
class Player {
 public:
  Player(TestServer& server, int index, std::string source)
      : server_(server),
        index_(index),
        name_(fmt::format("stress-{}", index)),
        source_(std::move(source)),
        random_(static_cast<unsigned>(index) * 7919u + 1) {}

  void run(Clock::time_point busyUntil) {
    if (!open(build::registration(name_, TestServer::passwordFor(name_)))) return;
    for (int round = 0; round < kMaxRounds && Clock::now() < busyUntil; ++round) {
      play();
      switch (random_() % 5) {
        case 0:  // asks to leave
          current_->send(build::batch(id_, {build::move(1, 1), build::disconnect()}));
          expectClosed("after DISCONNECT");
          break;
        case 1:  // closes cleanly
          current_->shutdownWrite();
          expectClosed("after a clean close");
          break;
        case 2: {  // resets the connection
          linger hard{1, 0};
          setsockopt(current_->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          current_.reset();
          break;
        }
        default: {  // logs in again while online: the old connection goes
          auto old = std::move(current_);
          if (!open(login())) return;
          if (!old->waitForClose()) ADD_FAILURE() << name_ << ": the displaced connection stayed open";
          continue;
        }
      }
      if (!open(login())) return;
    }
    finish();
  }

  int32_t id() const { return id_; }
  db::Position last() const { return last_; }
  int connections() const { return connections_; }

 private:
  actions::Action login() const { return build::login(name_, TestServer::passwordFor(name_)); }

  bool open(const actions::Action& first) {
    current_ = server_.connect(source_);
    if (!current_) return false;
    ++connections_;
    auto welcome = current_->authenticate(first);
    if (!welcome || !welcome->auth_success()) {
      ADD_FAILURE() << name_ << ": no welcome: " << (welcome ? welcome->error_message() : "no reply");
      return false;
    }
    id_ = welcome->player_id();
    ++welcomes_;
    return true;
  }

  // Moves and talks for a few ticks, reading what arrives.
  void play() {
    int batches = 2 + static_cast<int>(random_() % 5);
    for (int b = 0; b < batches; ++b) {
      std::vector<actions::Action> actions;
      for (int a = 0, n = 1 + static_cast<int>(random_() % 3); a < n; ++a) {
        if (random_() % 4 == 0) {
          actions.push_back(build::chat(fmt::format("{} says {}", name_, random_() % 1000)));
        } else {
          actions.push_back(build::move(static_cast<int32_t>(random_() % 2001) - 1000,
                                        static_cast<int32_t>(random_() % 2001) - 1000));
        }
      }
      if (!current_->send(build::batch(id_, actions))) ADD_FAILURE() << name_ << ": send failed";
      current_->nextSnapshot(200ms);
    }
  }

  void expectClosed(const char* when) {
    if (!current_->waitForClose()) ADD_FAILURE() << name_ << ": not closed " << when;
    current_.reset();
  }

  // A last session of its own, once every earlier one has been cleaned up:
  // the position it ends with is the one that must be stored.
  void finish() {
    if (current_) {
      current_->shutdownWrite();
      expectClosed("at the end");
    }
    auto ended = fmt::format("Player {} ({}) disconnected", id_, name_);
    if (!server_.log.waitForCount(ended, static_cast<size_t>(welcomes_), 30000ms)) {
      ADD_FAILURE() << name_ << ": not every session was cleaned up";
      return;
    }
    if (!open(login())) return;
    last_ = {index_ * 10 + 1, -index_};
    auto x = static_cast<int32_t>(last_.x), y = static_cast<int32_t>(last_.y);
    current_->send(build::batch(id_, {build::move(x, y)}));
    if (!current_->waitForSnapshot([&](const auto& m) { return showsAt(m, id_, x, y); }, 30000ms)) {
      ADD_FAILURE() << name_ << ": the final move never showed";
    }
    current_->shutdownWrite();
    expectClosed("after the final move");
  }

  TestServer& server_;
  const int index_;
  const std::string name_;
  const std::string source_;
  std::mt19937 random_;
  std::unique_ptr<TestClient> current_;
  int32_t id_ = 0;
  int welcomes_ = 0;
  int connections_ = 0;
  db::Position last_;
};

// Logins to one account come faster here than the server lets them.
constexpr int64_t kUnlimitedLogins = 1'000'000;

TEST(Stress, ManyClientsLoggingInPlayingTakingOverAndLeavingAtOnce) {
  ServerOptions options;
  options.tick = std::chrono::milliseconds(20);
  options.senderThreads = 3;
  options.accountLogins = kUnlimitedLogins;
  TestServer server(options);
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < kClients; ++i)
    players.push_back(std::make_unique<Player>(server, i, server.freshSource()));

  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& p : players) threads.emplace_back([&p, started] { p->run(started + kBusyFor); });
  for (auto& t : threads) t.join();
  std::cout << "clients done after " << std::chrono::duration_cast<Millis>(Clock::now() - started).count()
            << " ms\n";

  EXPECT_TRUE(eventually([&] { return server.server().sessionsRunning() == 0; }, 30000ms))
      << server.server().sessionsRunning() << " sessions still running";
  size_t connections = 0;
  for (const auto& p : players) connections += static_cast<size_t>(p->connections());
  std::cout << connections << " connections\n";
  EXPECT_EQ(server.log.count("Connection closed and cleanup complete"), connections);
  std::vector<std::string> saveErrors;
  for (const auto& line : server.log.all()) {
    if (line.starts_with("Error saving state for player ")) saveErrors.push_back(line);
  }
  EXPECT_EQ(saveErrors, std::vector<std::string>{});
  // Writes to connections being closed or reset fail and are logged ("Failed
  // to send update ..."); that is no error here: the sessions still save.
  for (const auto& p : players) {
    SCOPED_TRACE(p->id());
    EXPECT_EQ(server.stored(p->id()), p->last());
  }
}

// Sessions that begin and end back to back, from many clients at once and for
// longer than the store's busy timeout: every login and every save must
// still succeed.
TEST(Stress, StoreKeepsUpWithSessionsChurningForSeconds) {
  TestServer server(ServerOptions{.tick = std::chrono::milliseconds(50), .accountLogins = kUnlimitedLogins});
  constexpr int kChurners = 40;
  const auto until = Clock::now() + std::chrono::seconds(8);
  std::vector<std::string> sources;
  for (int i = 0; i < kChurners; ++i) sources.push_back(server.freshSource());
  std::atomic<int> sessions{0};
  std::mutex mu;
  std::vector<std::string> refusals;  // guarded by mu
  std::vector<std::thread> threads;
  for (int i = 0; i < kChurners; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = fmt::format("churn-{}", i);
      auto first = server.joinClient(name, {.bindAddress = sources[i]});
      if (!first) return;
      first.reset();
      while (Clock::now() < until) {
        auto client = server.connectClient({.bindAddress = sources[i]});
        if (!client) return;
        auto welcome = client->logIn(name, TestServer::passwordFor(name));
        if (!welcome.ok()) {
          std::lock_guard lock(mu);
          refusals.push_back(welcome.message());
          continue;
        }
        ++sessions;
        (void)client->move(i, i);
        // Waits for the server to close the connection.
        (void)client->disconnect();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::cout << sessions.load() << " sessions\n";
  EXPECT_TRUE(eventually([&] { return server.server().sessionsRunning() == 0; }, 30000ms));
  EXPECT_EQ(refusals, std::vector<std::string>{})
      << "logins refused among " << sessions.load() << " sessions";
  std::vector<std::string> saveErrors;
  for (const auto& line : server.log.all()) {
    if (line.starts_with("Error saving state for player ")) saveErrors.push_back(line);
  }
  EXPECT_EQ(saveErrors, std::vector<std::string>{});
}

}  // namespace
}  // namespace fernwick::test
