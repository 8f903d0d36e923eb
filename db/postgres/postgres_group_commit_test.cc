// The PostgreSQL store's writer seen from its callers: writes that arrive
// together share one transaction, each with its own result; one that fails
// fails alone; reads pass a writer that waits for a lock, and no caller
// waits for one longer than the timeout in all; a batch whose
// connection goes fails whole, and the next batch opens another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/postgres/connection.h"
#include "db/postgres/postgres_player_store.h"
#include "db/store_errors.h"
#include "testing/postgres_server.h"

namespace fernwick::db::postgres {
namespace {

using namespace std::chrono_literals;
using test::PostgresTest;
using Table = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

Result<int64_t> notRun() { return Status::error(StatusCode::kStore, "not run"); }

// Far longer than a thread takes to hand a write in once it is running.
constexpr auto kHandInTime = 300ms;

class PostgresGroupCommitTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uri_ = postgres().freshDatabase();
    ASSERT_FALSE(uri_.empty());
    auto opened = PostgresPlayerStore::open(uri_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(opened).value();
  }

  std::unique_ptr<Connection> connect() {
    auto conn = Connection::open(uri_);
    EXPECT_TRUE(conn.ok()) << conn.message();
    return conn.ok() ? std::move(conn).value() : nullptr;
  }

  Table rows(std::string_view sql) { return test::RawPostgres(uri_).rows(sql); }

  // A transaction of a connection of the test's own that holds lockSql's
  // lock until release().
  std::unique_ptr<Connection> hold(std::string_view lockSql) {
    auto holder = connect();
    if (holder == nullptr) return nullptr;
    EXPECT_TRUE(holder->exec("BEGIN").ok());
    auto locked = holder->exec(lockSql);
    EXPECT_TRUE(locked.ok()) << locked.message();
    return holder;
  }
  static void release(Connection& holder) { EXPECT_TRUE(holder.exec("ROLLBACK").ok()); }

  // The backend of the store's writer once it waits for a lock, or 0 when
  // none does within a few seconds (less than the lock timeout).
  int64_t writerWaitingForALock() {
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
      Table found = rows(
          "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
      if (!found.empty()) return std::stoll(found[0][0]);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the writer never waited for the lock";
    return 0;
  }

  // Starts each call on a thread of its own, waiting kHandInTime after each
  // group so that the writer has them all queued in that order.
  std::vector<std::thread> handIn(const std::vector<std::function<void()>>& calls) {
    std::latch started(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (const auto& call : calls) {
      threads.emplace_back([&started, call] {
        started.count_down();
        call();
      });
    }
    started.wait();
    std::this_thread::sleep_for(kHandInTime);
    return threads;
  }
  static void join(std::vector<std::thread>& threads) {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  std::string uri_;
  std::unique_ptr<PostgresPlayerStore> store_;
};

TEST_F(PostgresGroupCommitTest, RegistrationsThatArriveTogetherShareATransactionEachWithItsOwnId) {
  ASSERT_TRUE(store_->RegisterPlayer("first", "pw").ok());
  const uint64_t before = store_->writeTransactions();
  // Writes are held up while the table is locked, so all of them queue.
  auto holder = hold("LOCK TABLE players IN EXCLUSIVE MODE");
  ASSERT_NE(holder, nullptr);
  constexpr int kThreads = 200;
  std::vector<Result<int64_t>> ids(kThreads, notRun());
  std::vector<std::function<void()>> calls;
  for (int i = 0; i < kThreads; ++i) {
    calls.emplace_back(
        [&, i] { ids[i] = store_->RegisterPlayer("p" + std::to_string(i), std::to_string(i)); });
  }
  auto threads = handIn(calls);
  release(*holder);
  join(threads);

  std::set<int64_t> distinct;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(ids[i].ok()) << ids[i].message();
    distinct.insert(*ids[i]);
    EXPECT_EQ(store_->AuthenticatePlayer("p" + std::to_string(i), std::to_string(i)).value(), *ids[i]);
    EXPECT_EQ(store_->GetUsername(*ids[i]).value(), "p" + std::to_string(i));
  }
  EXPECT_EQ(distinct.size(), size_t{kThreads});
  // The one the lock held up, then the rest together, give or take a
  // thread that came late.
  EXPECT_LE(store_->writeTransactions() - before, 10u);
  EXPECT_EQ(rows("SELECT count(*) FROM players"), (Table{{std::to_string(kThreads + 1)}}));
}

TEST_F(PostgresGroupCommitTest, ATakenNameInABatchFailsAloneAndTheRestLand) {
  const int64_t taken = store_->RegisterPlayer("taken", "pw").value();
  const uint64_t before = store_->writeTransactions();
  auto holder = hold("LOCK TABLE players IN EXCLUSIVE MODE");
  ASSERT_NE(holder, nullptr);
  // The same new name twice in one batch: the first handed in gets it.
  std::vector<Result<int64_t>> results(5, notRun());
  Status saved;
  auto first = handIn({[&] { results[0] = store_->RegisterPlayer("n0", "pw"); }});
  auto rest = handIn({
      [&] { results[1] = store_->RegisterPlayer("taken", "other"); },
      [&] { results[2] = store_->RegisterPlayer("twin", "one"); },
  });
  auto later = handIn({
      [&] { results[3] = store_->RegisterPlayer("twin", "two"); },
      [&] { results[4] = store_->RegisterPlayer("n4", "pw"); },
      [&] { saved = store_->SavePlayerState(taken, 3, 4); },
  });
  release(*holder);
  join(first);
  join(rest);
  join(later);

  for (const int i : {1, 3}) {
    EXPECT_EQ(results[i].code(), StatusCode::kUserExists) << i;
    EXPECT_EQ(results[i].message(), ErrUserExists) << i;
  }
  for (const int i : {0, 2, 4}) ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].message();
  EXPECT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(store_->AuthenticatePlayer("taken", "pw").value(), taken);
  EXPECT_EQ(store_->AuthenticatePlayer("twin", "one").value(), *results[2]);
  EXPECT_EQ(store_->AuthenticatePlayer("n4", "pw").value(), *results[4]);
  EXPECT_EQ(store_->LoadPlayerState(taken).value(), (Position{3, 4}));
  // The write the lock held up, then the other five in one.
  EXPECT_LE(store_->writeTransactions() - before, 3u);
  EXPECT_EQ(rows("SELECT username FROM players ORDER BY id"), (Table{{"taken"}, {"n0"}, {"twin"}, {"n4"}}));
}

TEST_F(PostgresGroupCommitTest, ReadsPassAWriterWaitingForARowLockHeldElsewhere) {
  const int64_t alice = store_->RegisterPlayer("alice", "pw").value();
  ASSERT_TRUE(store_->SavePlayerState(alice, 1, 1).ok());
  auto holder =
      hold("SELECT x FROM player_states WHERE player_id = " + std::to_string(alice) + " FOR UPDATE");
  ASSERT_NE(holder, nullptr);
  Status saved;
  std::thread saver([&] { saved = store_->SavePlayerState(alice, 2, 2); });
  ASSERT_NE(writerWaitingForALock(), 0);

  const auto start = Clock::now();
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "pw").value(), alice);
  EXPECT_EQ(store_->LoadPlayerState(alice).value(), (Position{1, 1}));
  EXPECT_EQ(store_->GetUsername(alice).value(), "alice");
  EXPECT_LT(Clock::now() - start, 1s);

  release(*holder);
  saver.join();
  EXPECT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(store_->LoadPlayerState(alice).value(), (Position{2, 2}));
}

// Each caller waits for a lock at most the timeout, counted from when it
// handed its write in: one queued behind a write that waited for a lock
// does not wait as long again.
TEST_F(PostgresGroupCommitTest, AWriteQueuedBehindOneWaitingForALockWaitsNoLongerInAll) {
  const int64_t alice = store_->RegisterPlayer("alice", "pw").value();
  const int64_t bob = store_->RegisterPlayer("bob", "pw").value();
  ASSERT_TRUE(store_->savePlayerStates(std::vector<SavedPosition>{{alice, 1, 1}, {bob, 1, 1}}).ok());
  auto holder = hold("SELECT x FROM player_states FOR UPDATE");
  ASSERT_NE(holder, nullptr);
  Status saved[2];
  Clock::duration took[2];
  const auto save = [&](int i, int64_t id) {
    const auto start = Clock::now();
    saved[i] = store_->SavePlayerState(id, 2, 2);
    took[i] = Clock::now() - start;
  };
  std::thread first(save, 0, alice);
  ASSERT_NE(writerWaitingForALock(), 0);
  std::thread second(save, 1, bob);
  first.join();
  second.join();
  release(*holder);

  for (const Status& s : saved) {
    // The lock and the statement time out together; either may say so first.
    EXPECT_TRUE(s.message().starts_with("canceling statement due to")) << s.message();
  }
  EXPECT_GE(took[0], kPostgresTimeout - 100ms);
  EXPECT_LT(took[0], kPostgresTimeout + 2s);
  EXPECT_LT(took[1], kPostgresTimeout + 2s);
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(rows("SELECT x, y FROM player_states"), (Table{{"2", "2"}, {"2", "2"}}));
}

// A batch is one transaction: when the writer's connection goes in the
// middle of it, none of its registrations stands and none is reported as
// made; the saves in it are kept. The next batch opens a new connection.
TEST_F(PostgresGroupCommitTest, ABatchWhoseConnectionIsEndedFailsWholeAndTheNextWorks) {
  const int64_t alice = store_->RegisterPlayer("alice", "pw").value();
  ASSERT_TRUE(store_->SavePlayerState(alice, 1, 1).ok());
  auto tableHolder = hold("LOCK TABLE players IN EXCLUSIVE MODE");
  auto rowHolder =
      hold("SELECT x FROM player_states WHERE player_id = " + std::to_string(alice) + " FOR UPDATE");
  ASSERT_NE(tableHolder, nullptr);
  ASSERT_NE(rowHolder, nullptr);
  constexpr int kBatch = 20;
  Result<int64_t> lone = notRun();
  std::vector<Result<int64_t>> batch(kBatch, notRun());
  Status saved;
  // The first waits for the table; the rest queue behind it, the save last,
  // so that their batch registers everyone and then waits for the row.
  auto first = handIn({[&] { lone = store_->RegisterPlayer("lone", "pw"); }});
  std::vector<std::function<void()>> calls;
  for (int i = 0; i < kBatch; ++i) {
    calls.emplace_back([&, i] { batch[i] = store_->RegisterPlayer("b" + std::to_string(i), "pw"); });
  }
  auto registrations = handIn(calls);
  auto save = handIn({[&] { saved = store_->SavePlayerState(alice, 2, 2); }});
  release(*tableHolder);
  // Once the first has landed, the only wait for a lock is the batch's.
  join(first);
  const int64_t writer = writerWaitingForALock();
  ASSERT_NE(writer, 0);
  auto ended = rows("SELECT pg_terminate_backend(" + std::to_string(writer) + ")");
  EXPECT_EQ(ended, (Table{{"t"}}));
  join(registrations);
  join(save);
  release(*rowHolder);

  ASSERT_TRUE(lone.ok()) << lone.message();
  for (int i = 0; i < kBatch; ++i) {
    EXPECT_EQ(batch[i].code(), StatusCode::kStore) << i;
    EXPECT_FALSE(batch[i].message().empty());
  }
  EXPECT_EQ(saved.code(), StatusCode::kStore);
  EXPECT_EQ(store_->saveHealth().kept, 1u);
  EXPECT_EQ(rows("SELECT username FROM players ORDER BY id"), (Table{{"alice"}, {"lone"}}));

  EXPECT_TRUE(store_->RegisterPlayer("b0", "pw").ok());
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(rows("SELECT x, y FROM player_states"), (Table{{"2", "2"}}));
}

// Writes in flight and queued when the server stops fail within the
// connection's timeout, not at the end of the outage; saves among them are
// kept and land once it is back, when registrations work again.
TEST_F(PostgresGroupCommitTest, ABatchDuringTheServersStopFailsPromptlyAndTheNextWorksAfterItsStart) {
  const int64_t alice = store_->RegisterPlayer("alice", "pw").value();
  auto holder = hold("LOCK TABLE players IN EXCLUSIVE MODE");
  ASSERT_NE(holder, nullptr);
  constexpr int kCalls = 10;
  std::vector<Result<int64_t>> results(kCalls, notRun());
  std::vector<Clock::duration> took(kCalls + 1);
  Status saved;
  std::vector<std::function<void()>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      const auto start = Clock::now();
      results[i] = store_->RegisterPlayer("r" + std::to_string(i), "pw");
      took[i] = Clock::now() - start;
    });
  }
  calls.emplace_back([&] {
    const auto start = Clock::now();
    saved = store_->SavePlayerState(alice, 5, 6);
    took[kCalls] = Clock::now() - start;
  });
  auto threads = handIn(calls);
  ASSERT_TRUE(postgres().stop());
  join(threads);
  // The server's fast shutdown ends the holder and the writer's session at
  // once: the writer may still commit in that moment. Then what it says is
  // true: a write reported made is in the table, one reported failed is not.
  Table expected{{"alice"}};
  for (int i = 0; i < kCalls; ++i) {
    if (results[i].ok()) {
      expected.push_back({"r" + std::to_string(i)});
    } else {
      EXPECT_EQ(results[i].code(), StatusCode::kStore) << i;
    }
  }
  EXPECT_TRUE(saved.ok() || saved.code() == StatusCode::kStore) << saved.message();
  for (const auto& t : took) EXPECT_LT(t, 6s);
  if (!saved.ok()) {
    // Kept, and what a login meanwhile finds.
    EXPECT_EQ(store_->LoadPlayerState(alice).value(), (Position{5, 6}));
    EXPECT_TRUE(store_->saveHealth().failing);
  }

  ASSERT_TRUE(postgres().start());
  EXPECT_TRUE(store_->RegisterPlayer("after", "pw").ok());
  expected.push_back({"after"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_FALSE(store_->saveHealth().failing);
  EXPECT_EQ(rows("SELECT username FROM players ORDER BY username"), expected);
  EXPECT_EQ(rows("SELECT x, y FROM player_states"), (Table{{"5", "6"}}));
}

}  // namespace
}  // namespace fernwick::db::postgres
