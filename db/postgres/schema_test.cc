/*
 * Runs createSchema against databases of a real PostgreSQL server and checks the result through
 * plain SQL on the same connection. The fixture gives each test an empty database and one open
 * connection, and leaves the call to createSchema to the test. The tests cover repeated calls,
 * column types, uniqueness of names, several callers racing, and a stored version higher than the
 * code's.
 */
#include "db/postgres/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/postgres_server.h"

namespace fernwick::db::postgres {
namespace {

using test::PostgresTest;

class SchemaTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    uri_ = postgres().freshDatabase();
    ASSERT_FALSE(uri_.empty());
    auto conn = Connection::open(uri_);
    ASSERT_TRUE(conn.ok()) << conn.message();
    conn_ = std::move(conn).value();
  }

  std::string uri_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(SchemaTest, MakesTheTablesOnceAndKeepsWhatTheyHold) {
  ASSERT_TRUE(createSchema(*conn_).ok());
  ASSERT_TRUE(conn_
                  ->exec("INSERT INTO players (username, password_hash, created_at) VALUES ($1, $2, now())",
                         {std::string_view("ann"), std::string_view("h")})
                  .ok());
  // The second call meets existing tables and a row in players; it has to succeed and leave both
  // alone.
  Status again = createSchema(*conn_);
  ASSERT_TRUE(again.ok()) << again.message();
  auto rows = conn_->exec(
      "SELECT (SELECT count(*) FROM players), (SELECT version FROM schema_version), "
      "(SELECT count(*) FROM schema_version)");
  ASSERT_TRUE(rows.ok()) << rows.message();
  // One player survived, the version is 1, and the third count shows that the second call added no
  // further version row.
  EXPECT_EQ(rows->rows[0], (std::vector<std::optional<std::string>>{"1", "1", "1"}));
  // Nothing is left open for the caller to finish.
  auto state = conn_->exec("SELECT pg_current_xact_id_if_assigned() IS NULL");
  EXPECT_EQ(state->rows[0][0], "t");
}

TEST_F(SchemaTest, ColumnsHaveTheirTypes) {
  ASSERT_TRUE(createSchema(*conn_).ok());
  auto rows = conn_->exec(
      "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
      "is_identity "
      "FROM information_schema.columns WHERE table_name IN ('players', 'player_states') "
      "ORDER BY table_name, ordinal_position");
  ASSERT_TRUE(rows.ok()) << rows.message();
  std::vector<std::string> columns;
  // In SQL, || gives NULL when any operand is NULL, so a missing attribute would show up as "NULL"
  // in the comparison.
  for (const auto& row : rows->rows) columns.push_back(row[0].value_or("NULL"));
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "player_states.player_id bigint NO NO",
                         "player_states.x bigint NO NO",
                         "player_states.y bigint NO NO",
                         "player_states.last_seen timestamp with time zone NO NO",
                         "players.id bigint NO YES",
                         "players.username text NO NO",
                         "players.password_hash text NO NO",
                         "players.created_at timestamp with time zone NO NO",
                     }));
  // A position needs its player.
  auto orphan = conn_->exec("INSERT INTO player_states VALUES ($1, 0, 0, now())", {int64_t{999}});
  EXPECT_FALSE(orphan.ok());
  // The SQLSTATE tells a refusal by the foreign key from any other failure of the insert.
  EXPECT_EQ(conn_->lastSqlState(), "23503") << orphan.message();  // foreign_key_violation
}

TEST_F(SchemaTest, NamesAreUniqueAsTheirExactBytes) {
  ASSERT_TRUE(createSchema(*conn_).ok());
  // Pairs that case folding, Unicode normalization or trimming would merge: "a" and "A", e with a
  // combining accent and the precomposed letter, "a" with and without a trailing space.
  const std::vector<std::string> names = {"a",        "A",  "e\xcc\x81",
                                          "\xc3\xa9", "a ", "\xef\xbd\x81" /* fullwidth a */};
  std::vector<std::string> ids;
  for (const auto& name : names) {
    auto row = conn_->exec(
        "INSERT INTO players (username, password_hash, created_at) VALUES ($1, 'h', now()) RETURNING id",
        {std::string_view(name)});
    ASSERT_TRUE(row.ok()) << row.message();
    ids.push_back(*row->rows[0][0]);
  }
  // Checked before the duplicates are tried, because a refused insert still uses up an identity
  // value.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  for (const auto& name : names) {
    auto again =
        conn_->exec("INSERT INTO players (username, password_hash, created_at) VALUES ($1, 'h', now())",
                    {std::string_view(name)});
    EXPECT_FALSE(again.ok()) << name;
    EXPECT_EQ(conn_->lastSqlState(), kUniqueViolation) << again.message();
    auto found = conn_->exec("SELECT username FROM players WHERE username = $1", {std::string_view(name)});
    ASSERT_TRUE(found.ok()) << found.message();
    ASSERT_EQ(found->rows.size(), 1u) << name;
    EXPECT_EQ(found->rows[0][0], name);
  }
}

TEST_F(SchemaTest, ManyServersStartingAtOnceMakeOneSchema) {
  constexpr int kServers = 8;
  // Each round on an empty database of its own, so every start races.
  for (int round = 0; round < 3; ++round) {
    // Round 0 takes the fixture's database, which is still empty because SetUp creates no schema.
    const std::string uri = round == 0 ? uri_ : postgres().freshDatabase();
    ASSERT_FALSE(uri.empty());
    // Sized before the threads start, so each writes only its own element and needs no lock.
    std::vector<Status> made(kServers);
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; ++i) {
      // i is captured by value since the loop goes on changing it; uri and made outlive the
      // threads, which are joined below.
      servers.emplace_back([&, i] {
        auto conn = Connection::open(uri);
        made[i] = conn.ok() ? createSchema(**conn) : conn.status();
      });
    }
    for (auto& t : servers) t.join();
    for (const Status& s : made) EXPECT_TRUE(s.ok()) << s.message();
    auto conn = Connection::open(uri);
    ASSERT_TRUE(conn.ok()) << conn.message();
    // A second row would mean that two callers had each recorded a version.
    auto rows = (*conn)->exec("SELECT count(*) FROM schema_version");
    ASSERT_TRUE(rows.ok()) << rows.message();
    EXPECT_EQ(rows->rows[0][0], "1");
  }
}

TEST_F(SchemaTest, RefusesASchemaNewerThanItKnows) {
  ASSERT_TRUE(createSchema(*conn_).ok());
  // Stores 1 + 1 = 2, the smallest version that counts as newer.
  ASSERT_TRUE(conn_->exec("UPDATE schema_version SET version = $1", {kSchemaVersion + 1}).ok());
  Status newer = createSchema(*conn_);
  EXPECT_TRUE(newer.is(StatusCode::kStore));
  EXPECT_EQ(newer.message(), "schema version 2 is newer than this server's 1");
  // A transaction left in the failed state would reject even this SELECT.
  EXPECT_TRUE(conn_->exec("SELECT 1").ok());
}

}  // namespace
}  // namespace fernwick::db::postgres
