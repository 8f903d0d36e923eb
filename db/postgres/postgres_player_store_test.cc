#include "db/postgres/postgres_player_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/password_hash.h"
#include "db/postgres/connection.h"
#include "db/save_keeper.h"
#include "testing/postgres_server.h"

namespace fernwick::db::postgres {
namespace {

using namespace std::chrono_literals;
using test::PostgresTest;
using Table = std::vector<std::vector<std::string>>;

constexpr int64_t kSecond = 1'000'000'000;
// 2025-03-07 18:04:05 UTC.
constexpr int64_t kMarch7 = 1741370645 * kSecond;

class PostgresPlayerStoreTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uri_ = postgres().freshDatabase();
    ASSERT_FALSE(uri_.empty());
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<PostgresPlayerStore> open() {
    auto result = PostgresPlayerStore::open(uri_, [this] { return wallNanos_.load(); });
    EXPECT_TRUE(result.ok()) << result.message();
    return result.ok() ? std::move(result).value() : nullptr;
  }

  // The rows of sql as text, run from a connection of the test's own.
  Table rows(std::string_view sql) {
    auto conn = Connection::open(uri_);
    EXPECT_TRUE(conn.ok()) << conn.message();
    if (!conn.ok()) return {};
    auto result = (*conn)->exec(sql);
    EXPECT_TRUE(result.ok()) << sql << ": " << result.message();
    Table out;
    if (!result.ok()) return out;
    for (const auto& row : result->rows) {
      auto& line = out.emplace_back();
      for (const auto& value : row) line.push_back(value.value_or("NULL"));
    }
    return out;
  }
  void exec(std::string_view sql) { (void)rows(sql); }

  // Saves that meet condition (on NEW) fail with the engine's text "refused".
  void refuseSaves(std::string_view condition) {
    exec(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'refused' USING DETAIL = 'a trigger of the test'; END $$");
    exec("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON player_states FOR EACH ROW WHEN (" +
         std::string(condition) + ") EXECUTE FUNCTION refuse()");
  }

  // Ends every other session on the test's database, as an operator's
  // pg_terminate_backend does, and waits until they are gone.
  void endStoreSessions() {
    constexpr std::string_view kOthers =
        "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    exec("SELECT pg_terminate_backend(pid) " + std::string(kOthers));
    for (int i = 0; i < 100 && rows("SELECT count(*) " + std::string(kOthers)) != Table{{"0"}}; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }

  Table positions() { return rows("SELECT player_id, x, y FROM player_states ORDER BY player_id"); }

  std::string uri_;
  std::atomic<int64_t> wallNanos_ = kMarch7;
  std::unique_ptr<PostgresPlayerStore> store_;
};

TEST_F(PostgresPlayerStoreTest, RegistersAuthenticatesAndReopeningLosesNothing) {
  EXPECT_EQ(store_->RegisterPlayer("alice", "a").value(), 1);
  EXPECT_EQ(store_->RegisterPlayer("bob", "b").value(), 2);
  EXPECT_EQ(store_->AuthenticatePlayer("bob", "b").value(), 2);
  EXPECT_EQ(store_->GetUsername(1).value(), "alice");
  ASSERT_TRUE(store_->SavePlayerState(1, 7, -3).ok());

  store_ = open();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "a").value(), 1);
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{7, -3}));
  EXPECT_EQ(store_->RegisterPlayer("carol", "c").value(), 3);
  EXPECT_EQ(rows("SELECT id, username, password_hash FROM players WHERE id = 3"),
            (Table{{"3", "carol", hashPassword("c")}}));
}

TEST_F(PostgresPlayerStoreTest, TakenNameIsRefusedWithTheStoresTextAndWritesNothing) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "first").ok());
  auto again = store_->RegisterPlayer("alice", "second");
  EXPECT_EQ(again.code(), StatusCode::kUserExists);
  EXPECT_EQ(again.message(), ErrUserExists);
  EXPECT_EQ(rows("SELECT username, password_hash FROM players"), (Table{{"alice", hashPassword("first")}}));
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "first").value(), 1);
}

TEST_F(PostgresPlayerStoreTest, UnknownNameAndWrongPasswordLookTheSame) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "secret").ok());
  auto unknown = store_->AuthenticatePlayer("mallory", "secret");
  auto wrong = store_->AuthenticatePlayer("alice", "Secret");
  EXPECT_EQ(unknown.code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(unknown.message(), ErrInvalidCredentials);
  EXPECT_EQ(wrong.status(), unknown.status());
}

// Names are their bytes: no case folding, no trimming, no normalisation; the
// empty name and the empty password are stored like any other.
TEST_F(PostgresPlayerStoreTest, NamesAreComparedByteForByteAndEmptyTextsAreStored) {
  struct Account {
    std::string name, password;
  };
  const std::vector<Account> accounts = {
      {"bob", "1"},       {"Bob", "2"},           {"bob ", "3"},
      {"", "4"},          {"empty password", ""}, {"\xc3\xa9", "5"},  // a composed é ...
      {"e\xcc\x81", "6"},  // ... and e with a combining accent are two names
  };
  for (size_t i = 0; i < accounts.size(); ++i) {
    auto id = store_->RegisterPlayer(accounts[i].name, accounts[i].password);
    ASSERT_TRUE(id.ok()) << "[" << accounts[i].name << "]: " << id.message();
    EXPECT_EQ(id.value(), static_cast<int64_t>(i + 1));
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    const int64_t id = static_cast<int64_t>(i + 1);
    EXPECT_EQ(store_->AuthenticatePlayer(accounts[i].name, accounts[i].password).value(), id)
        << "[" << accounts[i].name << "]";
    EXPECT_EQ(store_->GetUsername(id).value(), accounts[i].name);
  }
  EXPECT_EQ(rows("SELECT username IS NULL, password_hash FROM players WHERE id = 4"),
            (Table{{"f", hashPassword("4")}}));
}

// Text PostgreSQL cannot hold (a NUL byte) is refused with the engine's own
// text rather than cut short, and the store goes on.
TEST_F(PostgresPlayerStoreTest, ANameTheEngineCannotHoldFailsWithItsText) {
  auto nul = store_->RegisterPlayer(std::string("nul\0byte", 8), "pw");
  EXPECT_EQ(nul.code(), StatusCode::kStore);
  EXPECT_EQ(nul.message(), "invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_EQ(rows("SELECT count(*) FROM players"), (Table{{"0"}}));
  EXPECT_EQ(store_->RegisterPlayer("next", "pw").value(), 1);
}

TEST_F(PostgresPlayerStoreTest, PositionsDefaultSaveAndReplaceWithTheWallClocksMoment) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{5, 5}));
  ASSERT_TRUE(store_->SavePlayerState(1, 10, 20).ok());
  wallNanos_ = kMarch7 + 90 * kSecond + kSecond / 2;
  ASSERT_TRUE(store_->SavePlayerState(1, -4, INT64_MAX).ok());
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{-4, INT64_MAX}));
  EXPECT_EQ(rows("SELECT player_id, x, y, extract(epoch FROM last_seen)::text FROM player_states"),
            (Table{{"1", "-4", "9223372036854775807", "1741370735.500000"}}));
  EXPECT_EQ(rows("SELECT extract(epoch FROM created_at)::text FROM players"), (Table{{"1741370645.000000"}}));

  auto name = store_->GetUsername(42);
  EXPECT_EQ(name.code(), StatusCode::kNotFound);
  EXPECT_EQ(name.message(), kErrNoRows);
}

TEST_F(PostgresPlayerStoreTest, SavePlayerStatesWritesAllOrNothingAndKeepsEachOnFailure) {
  for (const char* name : {"p1", "p2", "p3", "p4", "p5", "p6"})
    ASSERT_TRUE(store_->RegisterPlayer(name, "pw").ok());
  const std::vector<SavedPosition> all = {{1, 10, 11}, {2, 20, 21}, {3, 30, 31}};
  ASSERT_TRUE(store_->savePlayerStates(all).ok());
  EXPECT_EQ(positions(), (Table{{"1", "10", "11"}, {"2", "20", "21"}, {"3", "30", "31"}}));
  ASSERT_TRUE(store_->savePlayerStates({}).ok());

  // A row the engine refuses undoes the rows before it; the text is its
  // primary message, without DETAIL or CONTEXT.
  refuseSaves("NEW.player_id = 6");
  const std::vector<SavedPosition> failing = {{1, 0, 0}, {5, 50, 51}, {6, 60, 61}};
  EXPECT_EQ(store_->savePlayerStates(failing).message(), "refused");
  EXPECT_EQ(positions(), (Table{{"1", "10", "11"}, {"2", "20", "21"}, {"3", "30", "31"}}));
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{0, 0}));
  EXPECT_EQ(store_->LoadPlayerState(6).value(), (Position{60, 61}));

  // Retried each in a savepoint of its own, those the engine takes land;
  // the refused one stays kept until it takes that too.
  UnsavedPositions unsaved = store_->flushPendingSaves(300ms);
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(), "refused");
  EXPECT_EQ(positions(), (Table{{"1", "0", "0"}, {"2", "20", "21"}, {"3", "30", "31"}, {"5", "50", "51"}}));
  exec("DROP TRIGGER refuse ON player_states");
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(
      positions(),
      (Table{{"1", "0", "0"}, {"2", "20", "21"}, {"3", "30", "31"}, {"5", "50", "51"}, {"6", "60", "61"}}));
}

// Here a position needs its account (the engine enforces the reference). A
// kept save the engine will never take (its account is gone) fails alone:
// kept saves of others retried with it still land.
TEST_F(PostgresPlayerStoreTest, AKeptSaveTheEngineRefusesHoldsNoOtherBack) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  ASSERT_TRUE(postgres().stop());
  EXPECT_FALSE(store_->SavePlayerState(42, 1, 2).ok());
  EXPECT_FALSE(store_->SavePlayerState(1, 3, 3).ok());
  ASSERT_TRUE(postgres().start());

  UnsavedPositions unsaved = store_->flushPendingSaves(1s);
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(),
            "insert or update on table \"player_states\" violates foreign key constraint "
            "\"player_states_player_id_fkey\"");
  EXPECT_EQ(positions(), (Table{{"1", "3", "3"}}));
  EXPECT_EQ(store_->LoadPlayerState(42).value(), (Position{1, 2}));
}

// A failed save is kept, loaded in its place, counted by saveHealth and
// retried on its own until it lands with the moment of the save that failed.
TEST_F(PostgresPlayerStoreTest, AFailedSaveIsKeptAndRetriedUntilItLands) {
  ASSERT_TRUE(store_->RegisterPlayer("p1", "pw").ok());
  ASSERT_TRUE(store_->RegisterPlayer("p2", "pw").ok());
  refuseSaves("NEW.x = 666");
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());
  wallNanos_ += kSecond;
  EXPECT_EQ(store_->SavePlayerState(1, 666, 2).message(), "refused");
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{666, 2}));
  SaveHealth health = store_->saveHealth();
  EXPECT_TRUE(health.failing);
  EXPECT_EQ(health.kept, 1u);
  EXPECT_EQ(health.lastError.message(), "refused");

  // Another player's save lands: saves work again, the kept one still waits.
  ASSERT_TRUE(store_->SavePlayerState(2, 3, 3).ok());
  health = store_->saveHealth();
  EXPECT_FALSE(health.failing);
  EXPECT_EQ(health.kept, 1u);

  wallNanos_ += kSecond;
  exec("DROP TRIGGER refuse ON player_states");
  const Table landed = {{"666", "2", "1741370646"}};
  Table found;
  for (int i = 0; i < 100 && found != landed; ++i) {
    std::this_thread::sleep_for(50ms);
    found = rows(
        "SELECT x, y, extract(epoch FROM last_seen)::bigint::text FROM player_states WHERE player_id = 1");
  }
  EXPECT_EQ(found, landed);
  EXPECT_EQ(store_->flushPendingSaves(0ms).players, 0u);
  EXPECT_EQ(store_->saveHealth().kept, 0u);
}

TEST_F(PostgresPlayerStoreTest, ANewerSaveSupersedesAKeptOne) {
  ASSERT_TRUE(store_->RegisterPlayer("p1", "pw").ok());
  refuseSaves("NEW.x = 666");
  EXPECT_FALSE(store_->SavePlayerState(1, 666, 0).ok());
  ASSERT_TRUE(store_->SavePlayerState(1, 7, 8).ok());
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{7, 8}));
  EXPECT_EQ(store_->flushPendingSaves(0ms).players, 0u);

  // Past the first retry's moment: the older position never comes back.
  exec("DROP TRIGGER refuse ON player_states");
  std::this_thread::sleep_for(kSaveRetryFirst * 2);
  EXPECT_EQ(positions(), (Table{{"1", "7", "8"}}));
}

TEST_F(PostgresPlayerStoreTest, CheckWritableLeavesNothingAndFailsOnAReadOnlyDatabase) {
  ASSERT_TRUE(store_->RegisterPlayer("ivy", "pw").ok());
  EXPECT_TRUE(store_->checkWritable().ok());
  EXPECT_EQ(rows("SELECT count(*) FROM pg_class WHERE relname = 'fernwick_write_probe'"), (Table{{"0"}}));
  EXPECT_TRUE(store_->SavePlayerState(1, 2, 3).ok());

  // Sessions opened from now on are read-only, as on a standby; the
  // store's own are ended, so it opens new ones.
  exec("ALTER DATABASE " + rows("SELECT current_database()").at(0).at(0) +
       " SET default_transaction_read_only = on");
  endStoreSessions();
  EXPECT_EQ(store_->checkWritable().message(), "cannot execute CREATE TABLE in a read-only transaction");
  EXPECT_EQ(store_->AuthenticatePlayer("ivy", "pw").value(), 1);
}

// A statement waits for a lock at most the store's timeout, fails with the
// engine's text, and the next call works.
TEST_F(PostgresPlayerStoreTest, ACallWaitsForALockAtMostTheTimeoutAndTheNextWorks) {
  ASSERT_TRUE(store_->RegisterPlayer("p1", "pw").ok());
  auto holder = Connection::open(uri_);
  ASSERT_TRUE(holder.ok()) << holder.message();
  ASSERT_TRUE((*holder)->exec("BEGIN").ok());
  ASSERT_TRUE((*holder)->exec("LOCK TABLE player_states").ok());

  const auto start = std::chrono::steady_clock::now();
  Status saved = store_->SavePlayerState(1, 4, 4);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lock and the statement time out together; either may say so first.
  EXPECT_TRUE(saved.message().starts_with("canceling statement due to")) << saved.message();
  EXPECT_GE(took, kPostgresTimeout - 100ms);
  EXPECT_LT(took, kPostgresTimeout + 2s);

  ASSERT_TRUE((*holder)->exec("ROLLBACK").ok());
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{4, 4}));
  EXPECT_EQ(positions(), (Table{{"1", "4", "4"}}));
}

TEST_F(PostgresPlayerStoreTest, ManyThreadsRegisterAndSaveAtOnce) {
  constexpr int kThreads = 12;  // more than the pool holds
  constexpr int kEach = 40;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto id = store_->RegisterPlayer(name, name);
        ASSERT_TRUE(id.ok()) << id.message();
        ids[t].push_back(*id);
        ASSERT_TRUE(store_->SavePlayerState(*id, t, i).ok());
        // The same player saved again at once: the newer always wins.
        ASSERT_TRUE(store_->SavePlayerState(*id, t, i + 1000).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int64_t> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const int64_t id = ids[t].at(i);
      distinct.insert(id);
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(store_->AuthenticatePlayer(name, name).value(), id);
      EXPECT_EQ(store_->LoadPlayerState(id).value(), (Position{t, i + 1000}));
    }
  }
  EXPECT_EQ(distinct.size(), size_t{kThreads * kEach});
  EXPECT_EQ(rows("SELECT count(*) FROM player_states"), (Table{{std::to_string(kThreads * kEach)}}));
}

// While the server is down calls fail with libpq's text, saves are kept
// and loaded in their place; once it is back the same store works again and
// the kept saves land.
TEST_F(PostgresPlayerStoreTest, TheServerStoppedAndStartedAgainNeedsNoNewStore) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  ASSERT_TRUE(store_->RegisterPlayer("bob", "pw").ok());
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());

  ASSERT_TRUE(postgres().stop());
  auto login = store_->AuthenticatePlayer("alice", "pw");
  EXPECT_EQ(login.code(), StatusCode::kStore);
  EXPECT_NE(login.message().find("connection"), std::string::npos) << login.message();
  EXPECT_EQ(login.message().find('\n'), std::string::npos) << login.message();
  EXPECT_EQ(store_->RegisterPlayer("carol", "pw").code(), StatusCode::kStore);
  EXPECT_FALSE(store_->SavePlayerState(1, 2, 2).ok());
  EXPECT_FALSE(store_->savePlayerStates(std::vector<SavedPosition>{{2, 3, 3}}).ok());
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{2, 2}));
  EXPECT_TRUE(store_->saveHealth().failing);
  EXPECT_EQ(store_->flushPendingSaves(300ms).players, 2u);

  ASSERT_TRUE(postgres().start());
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "pw").value(), 1);
  EXPECT_EQ(store_->RegisterPlayer("carol", "pw").value(), 3);
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(positions(), (Table{{"1", "2", "2"}, {"2", "3", "3"}}));
  EXPECT_FALSE(store_->saveHealth().failing);
}

TEST_F(PostgresPlayerStoreTest, AConnectionTheServerEndsIsReplaced) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  endStoreSessions();
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "pw").value(), 1);
  EXPECT_TRUE(store_->SavePlayerState(1, 9, 9).ok());
}

TEST_F(PostgresPlayerStoreTest, StopWritesRefusesLaterWritesButNotReads) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  EXPECT_TRUE(store_->stopWrites(1s));
  EXPECT_EQ(store_->SavePlayerState(1, 1, 1).message(), "the store is closed: the server is stopping");
  EXPECT_EQ(store_->RegisterPlayer("bob", "pw").code(), StatusCode::kStore);
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "pw").value(), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM player_states"), (Table{{"0"}}));
}

TEST(PostgresPlayerStoreOpen, AnUnreachableServerFailsWithLibpqsFirstLine) {
  auto store = PostgresPlayerStore::open("postgresql:///nodb?host=/nonexistent-fernwick-dir");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.code(), StatusCode::kStore);
  EXPECT_NE(store.message().find("/nonexistent-fernwick-dir"), std::string::npos) << store.message();
  EXPECT_EQ(store.message().find('\n'), std::string::npos) << store.message();
}

}  // namespace
}  // namespace fernwick::db::postgres
