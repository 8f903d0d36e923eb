// The store's writer seen from its callers: writes that arrive together are
// one transaction, each with its own result; reads pass while another
// process writes; each write waits its own busy timeout, no longer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/player_store.h"
#include "db/save_keeper.h"
#include "db/sqlite/group_commit.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"

namespace fernwick::db {
namespace {

using namespace std::chrono_literals;
using test::RawDb;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

// The file change counter of the database header: one more for every
// transaction that changed the file.
uint32_t fileCommits(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return uint32_t{header[24]} << 24 | uint32_t{header[25]} << 16 | uint32_t{header[26]} << 8 |
         uint32_t{header[27]};
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PlayerStore::InitDB(path_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(opened.value());
  }

  // Runs each call on a thread of its own while another connection holds the
  // write lock, so that all of them are waiting when it lets go and go into
  // the writer's next transaction together.
  void runTogether(const std::vector<std::function<void()>>& calls) {
    RawDb holder(path_);
    holder.exec("BEGIN IMMEDIATE");
    std::latch calling(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (const auto& call : calls) {
      threads.emplace_back([&] {
        calling.count_down();
        call();
      });
    }
    calling.wait();
    std::this_thread::sleep_for(300ms);  // far longer than handing a write in takes
    holder.exec("ROLLBACK");
    for (auto& t : threads) t.join();
  }

  std::map<int64_t, std::string> accounts() {
    std::map<int64_t, std::string> out;
    for (const auto& row : RawDb(path_).rows("SELECT id, username FROM players")) {
      out[std::stoll(row[0])] = row[1];
    }
    return out;
  }

  TempDir dir_;
  const std::string path_ = dir_.file("fernwick.db");
  std::unique_ptr<PlayerStore> store_;
};

TEST_F(GroupCommitTest, WritesThatArriveTogetherCommitOnceEachWithItsOwnResult) {
  RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON players WHEN NEW.username = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_EQ(store_->RegisterPlayer("taken", "pw").value(), 1);
  const uint32_t before = fileCommits(path_);

  const std::vector<std::string> names = {"ann", "bob", "taken", "refused", "cat", "cat"};
  std::vector<Result<int64_t>> results(names.size(), Result<int64_t>(0));
  Status saved1, saved2;
  std::vector<std::function<void()>> calls;
  for (size_t i = 0; i < names.size(); ++i) {
    calls.push_back([&, i] { results[i] = store_->RegisterPlayer(names[i], "pw-" + names[i]); });
  }
  calls.push_back([&] { saved1 = store_->SavePlayerState(1, 10, 11); });
  calls.push_back([&] { saved2 = store_->SavePlayerState(2, 20, 21); });
  runTogether(calls);

  EXPECT_EQ(fileCommits(path_) - before, 1u) << "one transaction for all of them";
  const auto stored = accounts();
  for (size_t i : {0, 1}) {
    ASSERT_TRUE(results[i].ok()) << names[i] << ": " << results[i].message();
    EXPECT_EQ(stored.at(results[i].value()), names[i]);
    EXPECT_EQ(store_->AuthenticatePlayer(names[i], "pw-" + names[i]).value(), results[i].value());
  }
  EXPECT_EQ(results[2].message(), ErrUserExists);
  EXPECT_EQ(results[2].code(), StatusCode::kUserExists);
  EXPECT_EQ(results[3].message(), "refused");
  // The same new name twice in one batch: the second finds the first's row.
  EXPECT_NE(results[4].ok(), results[5].ok());
  const Result<int64_t>& loser = results[4].ok() ? results[5] : results[4];
  EXPECT_EQ(loser.message(), ErrUserExists);
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_TRUE(saved1.ok()) << saved1.message();
  EXPECT_TRUE(saved2.ok()) << saved2.message();
  EXPECT_EQ(RawDb(path_).rows("SELECT player_id, x, y FROM player_states ORDER BY player_id"),
            (Rows{{"1", "10", "11"}, {"2", "20", "21"}}));
}

// A failure that ends the whole transaction, not just its statement, fails
// its own write; the others are written all the same.
TEST_F(GroupCommitTest, AWriteThatEndsTheTransactionFailsAlone) {
  RawDb(path_).exec(
      "CREATE TRIGGER boom BEFORE INSERT ON players WHEN NEW.username = 'boom' "
      "BEGIN SELECT RAISE(ROLLBACK, 'boom'); END");
  const std::vector<std::string> names = {"a", "boom", "b", "c"};
  std::vector<Result<int64_t>> results(names.size(), Result<int64_t>(0));
  Status saved;
  std::vector<std::function<void()>> calls;
  for (size_t i = 0; i < names.size(); ++i) {
    calls.push_back([&, i] { results[i] = store_->RegisterPlayer(names[i], "pw"); });
  }
  calls.push_back([&] { saved = store_->SavePlayerState(7, 1, 2); });
  runTogether(calls);

  EXPECT_EQ(results[1].message(), "boom");
  const auto stored = accounts();
  for (size_t i : {0, 2, 3}) {
    ASSERT_TRUE(results[i].ok()) << names[i] << ": " << results[i].message();
    EXPECT_EQ(stored.at(results[i].value()), names[i]);
  }
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(RawDb(path_).rows("SELECT x, y FROM player_states WHERE player_id = 7"), (Rows{{"1", "2"}}));
}

// Another process holds the write lock with a write of its own pending, as a
// second server or an operator's shell might. Reads go on meanwhile; every
// write waits the busy timeout from the moment it was made and then fails
// with the engine's text, however many wait before it; a write still waiting
// when the lock goes is written; a save that failed lands on its own later.
TEST_F(GroupCommitTest, AnotherWriterLetsReadsThroughAndEachWriteWaitsItsOwnTimeout) {
  ASSERT_EQ(store_->RegisterPlayer("alice", "pw").value(), 1);
  ASSERT_TRUE(store_->SavePlayerState(1, 3, 4).ok());
  RawDb other(path_);
  other.exec(
      "BEGIN IMMEDIATE; INSERT INTO players (username, password_hash, created_at) "
      "VALUES ('other', 'x', 'x')");
  const auto start = Clock::now();
  constexpr auto kHeld = 6500ms;

  struct Timed {
    std::chrono::milliseconds at;
    Status status;
    double waited = 0;
  };
  Timed first{0ms, {}, 0}, second{1000ms, {}, 0}, third{3000ms, {}, 0};
  auto writeAt = [&](Timed& w, std::function<Status()> call) {
    return std::thread([&w, call, start] {
      std::this_thread::sleep_until(start + w.at);
      const auto began = Clock::now();
      w.status = call();
      w.waited = secondsSince(began);
    });
  };
  std::vector<std::thread> writers;
  writers.push_back(writeAt(first, [&] { return store_->RegisterPlayer("bob", "pw").status(); }));
  writers.push_back(writeAt(second, [&] { return store_->SavePlayerState(1, 9, 9); }));
  writers.push_back(writeAt(third, [&] { return store_->RegisterPlayer("carol", "pw").status(); }));

  double slowestRead = 0;
  int reads = 0;
  while (Clock::now() < start + kHeld - 300ms) {
    const auto began = Clock::now();
    auto id = store_->AuthenticatePlayer("alice", "pw");
    auto name = store_->GetUsername(1);
    EXPECT_TRUE(id.ok()) << id.message();
    EXPECT_TRUE(name.ok()) << name.message();
    slowestRead = std::max(slowestRead, secondsSince(began));
    ++reads;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_until(start + kHeld);
  other.exec("ROLLBACK");
  for (auto& t : writers) t.join();

  // Generous bound: queued behind the writes, the reads waited seconds.
  EXPECT_LT(slowestRead, 1.0) << reads << " reads";
  for (const Timed* w : {&first, &second}) {
    EXPECT_EQ(w->status.message(), "database is locked");
    EXPECT_GE(w->waited, 4.5);
    EXPECT_LE(w->waited, 5.5);
  }
  EXPECT_TRUE(third.status.ok()) << third.status.message();
  std::printf(
      "lock held %.1f s: %d reads, slowest %.1f ms; writes failed after %.2f s and %.2f s; "
      "the third was written after %.2f s\n",
      std::chrono::duration<double>(kHeld).count(), reads, slowestRead * 1000, first.waited, second.waited,
      third.waited);

  // The failed save is still the player's newest position, and lands by itself.
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{9, 9}));
  Rows rows;
  for (int i = 0; i < 100 && rows != Rows{{"9", "9"}}; ++i) {
    std::this_thread::sleep_for(50ms);
    rows = RawDb(path_).rows("SELECT x, y FROM player_states WHERE player_id = 1");
  }
  EXPECT_EQ(rows, (Rows{{"9", "9"}}));
  EXPECT_TRUE(store_->RegisterPlayer("dave", "pw").ok());
  EXPECT_EQ(RawDb(path_).rows("SELECT username FROM players ORDER BY id"),
            (Rows{{"alice"}, {"carol"}, {"dave"}}));
}

// Closing at the end of the process: the transaction in flight, whose commit
// waits for another process's reader, gives up its wait and rolls back; what
// is queued or comes after fails at once; the file has no transaction open.
TEST_F(GroupCommitTest, CloseEndsTheTransactionInFlightAndRefusesWhatComesAfter) {
  const std::string journal = path_ + "-journal";
  RawDb reader(path_);
  reader.exec("BEGIN; SELECT count(*) FROM players");
  Status first, second;
  std::thread saving([&] { first = store_->SavePlayerState(1, 2, 3); });
  for (int i = 0; i < 500 && ::access(journal.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::access(journal.c_str(), F_OK), 0) << "the save never began to write";
  std::thread queued([&] { second = store_->SavePlayerState(2, 4, 5); });
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(store_->stopWrites(5s));
  EXPECT_LT(secondsSince(start), 3.0) << "the commit waited out its busy timeout";
  saving.join();
  queued.join();
  EXPECT_EQ(first.message(), "database is locked");
  EXPECT_FALSE(second.ok());
  EXPECT_NE(::access(journal.c_str(), F_OK), 0) << "a transaction was left open";
  EXPECT_EQ(store_->SavePlayerState(3, 0, 0).message(), "the store is closed: the server is stopping");
  EXPECT_EQ(store_->RegisterPlayer("late", "pw").status().message(),
            "the store is closed: the server is stopping");
  reader.exec("COMMIT");
  EXPECT_EQ(RawDb(path_).rows("SELECT count(*) FROM player_states"), (Rows{{"0"}}));
}

// A kept save out of the keeper for its retry, which waits for another
// process's lock: a login meanwhile loads the kept position, not the older
// row the retry is replacing.
TEST_F(GroupCommitTest, ALoadWhileAKeptSaveIsRetriedGetsTheKeptPosition) {
  ASSERT_TRUE(store_->RegisterPlayer("p1", "pw").ok());
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());
  RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON player_states BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(store_->SavePlayerState(1, 2, 2).message(), "refused");
  {
    RawDb holder(path_);
    holder.exec("DROP TRIGGER refuse; BEGIN IMMEDIATE");
    // Past the retry's moment, well within the wait for the lock.
    std::this_thread::sleep_for(kSaveRetryFirst * 4);
    auto loaded = store_->LoadPlayerState(1);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    EXPECT_EQ(loaded.value(), (Position{2, 2}));
    holder.exec("ROLLBACK");
  }
  EXPECT_EQ(store_->flushPendingSaves(kBusyTimeout).players, 0u);
  EXPECT_EQ(RawDb(path_).rows("SELECT x, y FROM player_states"), (Rows{{"2", "2"}}));
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{2, 2}));
}

}  // namespace
}  // namespace fernwick::db
