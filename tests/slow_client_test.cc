// Clients that stop reading: they are dropped within the write deadline, the
// others never miss a tick, and a takeover meanwhile keeps the newer session.
// The others are library clients; the slow one is a raw socket, for its
// receive window is made small before it connects.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "testing/test_server.h"

namespace fernwick::test {
namespace {

using Clock = std::chrono::steady_clock;

// A name this long makes every snapshot big, so a client that does not read
// fills its window and the server's send buffer within a few ticks.
std::string hugeName(char fill) { return "slow-" + std::string(256 * 1024, fill); }

// New names are short, but one already stored may be any length: such an
// account is made in the store and then logs in.
TestServer::Joined joinStored(TestServer& server, const std::string& name, ClientOptions options) {
  auto registered = server.ctx().store.RegisterPlayer(name, TestServer::passwordFor(name));
  EXPECT_TRUE(registered.ok()) << registered.message();
  return server.logIn(name, options);
}

// A server whose first frame may carry such a name.
ServerOptions takingHugeNames(ServerOptions options) {
  options.maxAuthFrame = kMaxClientFrame;
  return options;
}

// A small receive window, set before the connection exists.
ClientOptions slowReader() { return ClientOptions{"", 4096}; }

// A player that reads its snapshots on the client library's receiver thread
// and records what it saw of the slow one.
class Watcher {
 public:
  Watcher(std::unique_ptr<client::Client> c, int32_t slowID)
      : id_(c ? c->playerID() : 0), slowID_(slowID), client_(std::move(c)) {
    EXPECT_TRUE(client_ &&
                client_->startReceiving([this](const client::Snapshot& s) { record(s); }, nullptr).ok());
  }
  ~Watcher() { stop(); }

  // Leaves; nothing more is recorded.
  void stop() { client_.reset(); }
  bool sawSlowAt(int32_t x, int32_t y) {
    std::lock_guard lock(mu_);
    return sawSlowAt_ == std::make_pair(x, y);
  }
  // Snapshots since the slow player was last listed.
  size_t withoutSlow() {
    std::lock_guard lock(mu_);
    return withoutSlow_;
  }
  std::vector<int64_t> ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  int32_t id() const { return id_; }

 private:
  void record(const client::Snapshot& snap) {
    const client::Player* slow = snap.find(slowID_);
    std::lock_guard lock(mu_);
    ticks_.push_back(snap.tick);
    if (slow) sawSlowAt_ = {slow->x, slow->y};
    withoutSlow_ = slow ? 0 : withoutSlow_ + 1;
  }

  const int32_t id_;
  const int32_t slowID_;
  std::mutex mu_;
  std::vector<int64_t> ticks_;  // guarded by mu_
  std::pair<int32_t, int32_t> sawSlowAt_{INT32_MIN, INT32_MIN};
  size_t withoutSlow_ = 0;
  // Last: its receiver thread, which records into the members above, is
  // joined first.
  std::unique_ptr<client::Client> client_;
};

TEST(SlowClient, IsDroppedWithinTheDeadlineWhileTheOthersMissNoTick) {
  ServerOptions options;
  options.tick = std::chrono::milliseconds(100);
  options.fakeWall = true;
  options.wallCountsTicks = true;  // no chat lines in this test
  TestServer server(takingHugeNames(options));
  auto f1 = server.joinClient("fast-1");
  auto f2 = server.joinClient("fast-2");
  ASSERT_TRUE(f1 && f2);
  // Players are numbered in order: the slow one will be 3.
  const int32_t slowID = 3;
  std::vector<std::unique_ptr<Watcher>> watchers;
  watchers.push_back(std::make_unique<Watcher>(std::move(f1), slowID));
  watchers.push_back(std::make_unique<Watcher>(std::move(f2), slowID));

  const std::string name = hugeName('s');
  auto slow = joinStored(server, name, slowReader());
  ASSERT_TRUE(slow.client);
  ASSERT_EQ(slow.id, slowID);
  // From here on it reads nothing.
  auto stoppedReading = Clock::now();
  ASSERT_TRUE(slow.client->send(build::batch(slow.id, {build::move(11, 12)})));
  ASSERT_TRUE(eventually([&] { return watchers[0]->sawSlowAt(11, 12); }));

  const std::string failed = fmt::format("Failed to send update to player {}: ", slowID);
  ASSERT_TRUE(server.log.waitForPrefix(failed, 1, 20000ms));
  auto dropped = Clock::now() - stoppedReading;
  std::cout << "slow client dropped after " << std::chrono::duration_cast<Millis>(dropped).count() << " ms\n";
  EXPECT_LT(dropped, 10000ms);

  // The server closed it; its session's clean-up saved the position.
  ASSERT_TRUE(server.log.waitFor(fmt::format("Player {} ({}) disconnected", slowID, name)));
  EXPECT_TRUE(server.log.startingWith(fmt::format("Error reading message length from player {}: ", slowID)));
  EXPECT_EQ(server.stored(slowID), (db::Position{11, 12}));
  EXPECT_TRUE(slow.client->waitForClose(20000ms));

  // The others go on, without the slow player.
  for (auto& w : watchers) ASSERT_TRUE(eventually([&] { return w->withoutSlow() >= 5; }));
  for (auto& w : watchers) {
    w->stop();
    SCOPED_TRACE(w->id());
    auto ticks = w->ticks();
    ASSERT_GE(ticks.size(), 10u);
    for (size_t k = 1; k < ticks.size(); ++k)
      ASSERT_EQ(ticks[k], ticks[k - 1] + 1) << "missed a tick at " << k;
    EXPECT_FALSE(server.log.startingWith(fmt::format("Failed to send update to player {}: ", w->id())));
  }
}

TEST(SlowClient, TakeoverDuringAFailingWriteKeepsTheNewerSession) {
  TestServer server(takingHugeNames(manualTicks()));
  const std::string name = hugeName('t');
  auto slow = joinStored(server, name, slowReader());
  ASSERT_TRUE(slow.client);

  // Tick until the server holds an unfinished frame for the slow client.
  auto unfinished = [&] {
    auto snap = server.ctx().registry.snapshotRegistry();
    auto it = std::find_if(snap.targets.begin(), snap.targets.end(),
                           [&](const auto& t) { return t.id == slow.id; });
    return it != snap.targets.end() && it->conn->hasPendingFrame();
  };
  bool pending = false;
  for (int i = 0; i < 100 && !pending; ++i) {
    server.tickNow();
    pending = unfinished();
  }
  ASSERT_TRUE(pending) << "the slow client's frames never backed up";

  // Well inside the write deadline, the same player logs in again.
  auto newer = server.logInClient(name);
  ASSERT_TRUE(newer);
  const std::string failed = fmt::format("Failed to send update to player {}: ", slow.id);
  ASSERT_TRUE(server.log.waitForPrefix(failed));
  auto takeover = server.log.indexOf(
      fmt::format("Player {} ({}) is already logged in, forcing disconnect of old session", slow.id, name));
  ASSERT_TRUE(takeover);
  auto lines = server.log.all();
  auto failure =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(failed); });
  EXPECT_GT(failure - lines.begin(), static_cast<ptrdiff_t>(*takeover))
      << "the write failed before the takeover";
  ASSERT_TRUE(server.log.waitFor(fmt::format("Player {} ({}) disconnected", slow.id, name)));

  // The newer session is still registered and served.
  for (int i = 0; i < 2; ++i) {
    server.tickNow();
    auto snap = nextSnapshot(*newer);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->find(slow.id));
  }
  ASSERT_TRUE(newer->move(-4, 4).ok());
  ASSERT_TRUE(server.tickUntilApplied(*newer));
  ASSERT_TRUE(newer->disconnect().ok());
  ASSERT_TRUE(server.log.waitForCount(fmt::format("Player {} ({}) disconnected", slow.id, name), 2));
  EXPECT_EQ(server.stored(slow.id), (db::Position{-4, 4}));
}

}  // namespace
}  // namespace fernwick::test
