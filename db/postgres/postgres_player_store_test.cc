#include "db/postgres/postgres_player_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/postgres/connection.h"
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
  Table rows(std::string_view sql) { return test::RawPostgres(uri_).rows(sql); }
  void exec(std::string_view sql) { (void)rows(sql); }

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

// Text PostgreSQL cannot hold (a NUL byte) is refused with the engine's own
// text rather than cut short, and the store goes on.
TEST_F(PostgresPlayerStoreTest, ANameTheEngineCannotHoldFailsWithItsText) {
  auto nul = store_->RegisterPlayer(std::string("nul\0byte", 8), "pw");
  EXPECT_EQ(nul.code(), StatusCode::kStore);
  EXPECT_EQ(nul.message(), "invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_EQ(rows("SELECT count(*) FROM players"), (Table{{"0"}}));
  EXPECT_EQ(store_->RegisterPlayer("next", "pw").value(), 1);
}

// Timestamps are timestamptz and keep the wall clock's moment to the
// microsecond.
TEST_F(PostgresPlayerStoreTest, TimestampsKeepTheWallClocksMomentToTheMicrosecond) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  wallNanos_ = kMarch7 + 90 * kSecond + kSecond / 2 + 1234;
  ASSERT_TRUE(store_->SavePlayerState(1, -4, 4).ok());
  EXPECT_EQ(rows("SELECT extract(epoch FROM last_seen)::text, pg_typeof(last_seen)::text FROM player_states"),
            (Table{{"1741370735.500001", "timestamp with time zone"}}));
  EXPECT_EQ(rows("SELECT extract(epoch FROM created_at)::text, pg_typeof(created_at)::text FROM players"),
            (Table{{"1741370645.000000", "timestamp with time zone"}}));
}

// Here a position needs its account (the engine enforces the reference).
// A save whose account is gone (deleted while its player was online) fails
// and is not kept: retried it would fail for ever, hold a stop's exit status
// at 1 and count as unsaved. The other positions of its write, and kept
// saves retried with it, still land.
TEST_F(PostgresPlayerStoreTest, ASaveWhoseAccountIsGoneIsNotKeptAndHoldsNoOtherBack) {
  const std::string refused =
      "insert or update on table \"player_states\" violates foreign key constraint "
      "\"player_states_player_id_fkey\"";
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  ASSERT_TRUE(store_->RegisterPlayer("bob", "pw").ok());
  exec("DELETE FROM players WHERE username = 'bob'");

  EXPECT_EQ(store_->SavePlayerState(2, 9, 9).message(), refused);
  EXPECT_EQ(store_->saveHealth().kept, 0u);
  // At shutdown, all in one write: alice's is kept and lands on its own.
  const std::vector<SavedPosition> both = {{1, 3, 3}, {2, 4, 4}};
  EXPECT_EQ(store_->savePlayerStates(both).message(), refused);
  EXPECT_EQ(store_->saveHealth().kept, 1u);
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(positions(), (Table{{"1", "3", "3"}}));

  // Kept during an outage, retried after it: the one without an account is
  // dropped then.
  ASSERT_TRUE(postgres().stop());
  EXPECT_FALSE(store_->SavePlayerState(42, 1, 2).ok());
  EXPECT_FALSE(store_->SavePlayerState(1, 5, 5).ok());
  EXPECT_EQ(store_->saveHealth().kept, 2u);
  ASSERT_TRUE(postgres().start());
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(store_->saveHealth().kept, 0u);
  EXPECT_EQ(positions(), (Table{{"1", "5", "5"}}));
  EXPECT_EQ(store_->LoadPlayerState(42).value(), (Position{5, 5}));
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

TEST(PostgresPlayerStoreOpen, AnUnreachableServerFailsWithLibpqsFirstLine) {
  auto store = PostgresPlayerStore::open("postgresql:///nodb?host=/nonexistent-fernwick-dir");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.code(), StatusCode::kStore);
  EXPECT_NE(store.message().find("/nonexistent-fernwick-dir"), std::string::npos) << store.message();
  EXPECT_EQ(store.message().find('\n'), std::string::npos) << store.message();
}

}  // namespace
}  // namespace fernwick::db::postgres
