#include "db/sqlite/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace fernwick::db {
namespace {

// A TEMP table belongs to the one connection that made it, so it tells a
// reused connection from a new one.
void mark(SqliteConnection& c) { ASSERT_TRUE(c.exec("CREATE TEMP TABLE mark (x)").ok()); }

bool marked(SqliteConnection& c) {
  Result<Statement> stmt = c.query("SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'");
  EXPECT_TRUE(stmt.ok()) << stmt.message();
  return stmt.ok() && stmt->readInt(0).value() == 1;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  ConnectionPool pool_{dir_.file("fernwick.db")};
};

TEST_F(ConnectionPoolTest, AGivenBackConnectionIsTakenAgainWithItsSettings) {
  {
    Result<PooledConnection> conn = pool_.take();
    ASSERT_TRUE(conn.ok()) << conn.message();
    mark(**conn);
  }
  Result<PooledConnection> again = pool_.take();
  ASSERT_TRUE(again.ok()) << again.message();
  SqliteConnection& c = **again;
  EXPECT_TRUE(marked(c));

  EXPECT_EQ(c.query("PRAGMA busy_timeout")->readInt(0).value(), 5000);
  EXPECT_EQ(c.query("PRAGMA synchronous")->readInt(0).value(), 1);  // NORMAL
  EXPECT_EQ(c.query("PRAGMA locking_mode")->readText(0).value(), "normal");
}

TEST_F(ConnectionPoolTest, AConnectionLeftInATransactionIsClosedNotReused) {
  {
    Result<PooledConnection> conn = pool_.take();
    ASSERT_TRUE(conn.ok()) << conn.message();
    mark(**conn);
    ASSERT_TRUE((*conn)->exec("BEGIN").ok());
    EXPECT_TRUE((*conn)->inTransaction());
  }
  Result<PooledConnection> next = pool_.take();
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_FALSE((*next)->inTransaction());
  EXPECT_FALSE(marked(**next));
}

// Past the cap a caller waits for a connection to come back, and gets that one.
TEST_F(ConnectionPoolTest, AtTheCapATakerWaitsForAConnectionToComeBack) {
  std::vector<PooledConnection> lent;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    Result<PooledConnection> conn = pool_.take();
    ASSERT_TRUE(conn.ok()) << conn.message();
    lent.push_back(std::move(conn).value());
  }
  mark(*lent.back());

  std::atomic<bool> got{false};
  bool reused = false;
  std::thread waiter([&] {
    Result<PooledConnection> conn = pool_.take();
    ASSERT_TRUE(conn.ok()) << conn.message();
    got = true;
    reused = marked(**conn);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  lent.pop_back();
  waiter.join();
  EXPECT_TRUE(reused);
}

}  // namespace
}  // namespace fernwick::db
