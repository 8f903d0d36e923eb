// Statements sent together in one round trip: each answered in order, the
// first failure stopping the rest with its text, the connection as good as
// before afterwards, and a server that goes meanwhile failing them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/postgres/connection.h"
#include "testing/postgres_server.h"

namespace fernwick::db::postgres {
namespace {

using test::PostgresTest;
using Statements = std::vector<Connection::Statement>;

class ConnectionPipelineTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = Connection::open(postgres().freshDatabase());
    ASSERT_TRUE(conn.ok()) << conn.message();
    conn_ = std::move(conn).value();
    ASSERT_TRUE(conn_->exec("CREATE TABLE t (n bigint PRIMARY KEY, s text)").ok());
  }

  std::string count() {
    auto rows = conn_->exec("SELECT count(*) FROM t");
    return rows.ok() ? rows->rows[0][0].value_or("NULL") : rows.message();
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionPipelineTest, AnswersEachInOrderWithItsRowsAndParameters) {
  const Statements statements = {
      {"BEGIN", {}},
      {"INSERT INTO t VALUES ($1, $2) RETURNING n", {int64_t{-7}, std::string_view("it's \xc3\xa9")}},
      {"SELECT s FROM t WHERE n = $1", {int64_t{-7}}},
      {"COMMIT", {}},
  };
  auto done = conn_->execAll(statements);
  ASSERT_EQ(done.size(), 4u);
  for (const auto& one : done) ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(done[1]->rows[0][0], "-7");
  EXPECT_EQ(done[2]->rows[0][0], "it's \xc3\xa9");
  EXPECT_EQ(count(), "1");
}

TEST_F(ConnectionPipelineTest, TheFirstFailureStopsTheRestAndTheTransactionCanGoOn) {
  const Statements statements = {
      {"BEGIN", {}},
      {"SAVEPOINT one", {}},
      {"INSERT INTO t VALUES ($1, 'x')", {int64_t{1}}},
      {"INSERT INTO t VALUES ($1, 'y')", {int64_t{1}}},
      {"INSERT INTO t VALUES ($1, 'z')", {int64_t{2}}},
  };
  auto done = conn_->execAll(statements);
  ASSERT_EQ(done.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(done[i].ok()) << i << ": " << done[i].message();
  EXPECT_FALSE(done[3].ok());
  EXPECT_NE(done[3].message().find("duplicate key"), std::string::npos) << done[3].message();
  EXPECT_EQ(done[4].status(), done[3].status());
  EXPECT_EQ(conn_->lastSqlState(), kUniqueViolation);
  EXPECT_FALSE(conn_->broken());
  // Back to the savepoint, the transaction goes on, plain statements too.
  ASSERT_TRUE(conn_->exec("ROLLBACK TO SAVEPOINT one").ok());
  ASSERT_TRUE(conn_->exec("INSERT INTO t VALUES (3, 'w')").ok());
  ASSERT_TRUE(conn_->exec("COMMIT").ok());
  EXPECT_EQ(count(), "1");
  EXPECT_TRUE(conn_->lastSqlState().empty());
}

TEST_F(ConnectionPipelineTest, AServerThatDropsTheConnectionFailsEveryStatement) {
  auto killer = Connection::open(postgres().testUri());
  ASSERT_TRUE(killer.ok()) << killer.message();
  ASSERT_TRUE(
      (*killer)->exec("SELECT pg_terminate_backend($1::integer)", {int64_t{conn_->backendPid()}}).ok());
  const Statements statements = {{"BEGIN", {}}, {"INSERT INTO t VALUES (1, 'x')", {}}, {"COMMIT", {}}};
  // The first call may still read the server's farewell; by the second at
  // the latest the connection knows it is gone.
  auto done = conn_->execAll(statements);
  if (!conn_->broken()) done = conn_->execAll(statements);
  ASSERT_EQ(done.size(), 3u);
  for (const auto& one : done) EXPECT_FALSE(one.ok());
  EXPECT_TRUE(conn_->broken());
}

}  // namespace
}  // namespace fernwick::db::postgres
