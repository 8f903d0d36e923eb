/*
 * Runs Connection against a real PostgreSQL server obtained through the PostgresTest fixture,
 * checking what goes over the wire and what comes back: bound values, row counts, error text,
 * timeouts and lost sessions. Tests that need a working session take it from connect(), and those
 * about locks or dropped sessions hold two so that one can act on the other. lastSqlState() is
 * read before the next exec on the same connection, because exec clears it first. The two timeout
 * tests really wait for the server, about kPostgresTimeout each.
 */
#include "db/postgres/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "testing/postgres_server.h"

namespace fernwick::db::postgres {
namespace {

using namespace std::chrono_literals;
using test::PostgresTest;

class ConnectionTest : public PostgresTest {
 protected:
  // Returns null after recording a failure, because gtest's ASSERT macros can't be used in a
  // function that returns a value. Callers must check for null before using the connection.
  std::unique_ptr<Connection> connect() {
    auto conn = Connection::open(postgres().testUri());
    EXPECT_TRUE(conn.ok()) << conn.message();
    return conn.ok() ? std::move(conn).value() : nullptr;
  }

  // The values of the server's settings names, as a fresh session sees them.
  std::vector<std::string> settings(std::initializer_list<std::string_view> names) {
    auto conn = connect();
    std::vector<std::string> values;
    // With no session the list comes back empty, so a caller that indexes it must check its size
    // first.
    if (!conn) return values;
    for (const std::string_view name : names) {
      auto row = conn->exec("SELECT current_setting($1)", {name});
      EXPECT_TRUE(row.ok()) << row.message();
      // A setting that can't be read still takes up a slot, which keeps values in step with names.
      values.push_back(row.ok() ? row->rows[0][0].value_or("NULL") : "");
    }
    return values;
  }
};

TEST_F(ConnectionTest, BindsTextAsItsExactBytesAndIntegersWhole) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  // The empty string must come back as a string, not as NULL. The quote and semicolon must stay
  // data, and the backslash text must not be read as an escape. The precomposed \xc3\xa9 and the e
  // followed by a combining accent must stay different byte sequences.
  for (const std::string& text :
       {std::string(""), std::string("it's a \"name\"; DROP TABLE x; --"),
        std::string("\\x00 \xc3\xa9 e\xcc\x81 \xf0\x9f\x98\x80"), std::string(300, 'z')}) {
    // octet_length counts bytes where length would count characters: \xc3\xa9 is one character but
    // two bytes, so it matches text.size().
    auto rows = conn->exec("SELECT $1, octet_length($1)", {std::string_view(text)});
    ASSERT_TRUE(rows.ok()) << rows.message();
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0], text);
    EXPECT_EQ(rows->rows[0][1], std::to_string(text.size()));
  }
  // These values exercise the byte order of the eight-byte form. For 1 << 40 only the third byte
  // from the front is set, to 1; read in reverse it would be 65536. -1 is eight 0xff bytes, and
  // the two limits use the sign bit both ways.
  for (const int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1} << 40, INT64_MIN, INT64_MAX}) {
    // The addition resolves only if the parameter arrives as a number; the cast gives the decimal
    // text to compare.
    auto rows = conn->exec("SELECT $1::text, $1 + 0", {n});
    ASSERT_TRUE(rows.ok()) << rows.message();
    EXPECT_EQ(rows->rows[0][0], std::to_string(n));
  }
  // A null parameter is sent without a type, so the cast tells the server which one to use. The
  // second column checks the way back, where a NULL becomes nullopt and not an empty string.
  auto null = conn->exec("SELECT $1::text IS NULL, NULL::text", {nullptr});
  ASSERT_TRUE(null.ok()) << null.message();
  EXPECT_EQ(null->rows[0][0], "t");
  EXPECT_EQ(null->rows[0][1], std::nullopt);
}

TEST_F(ConnectionTest, CountsTheRowsAStatementChanged) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->exec("CREATE TEMP TABLE t (n bigint)").ok());
  // The series runs from 1 to 7, so seven rows go in and n > 5 later leaves 6 and 7.
  auto inserted = conn->exec("INSERT INTO t SELECT generate_series(1, $1)", {int64_t{7}});
  ASSERT_TRUE(inserted.ok()) << inserted.message();
  EXPECT_EQ(inserted->affected, 7);
  auto rows = conn->exec("SELECT n FROM t WHERE n > $1 ORDER BY n", {int64_t{5}});
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(rows->rows.size(), 2u);
}

TEST_F(ConnectionTest, FailuresCarryTheEnginesTextAndSqlState) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  struct Case {
    const char* sql;
    const char* sqlState;
    const char* text;
  };
  const Case cases[] = {
      {"SELECT * FROM no_such_table", "42P01", "ERROR:  relation \"no_such_table\" does not exist"},
      {"SELEC 1", "42601", "ERROR:  syntax error at or near \"SELEC\""},
      {"SELECT 1 / 0", "22012", "ERROR:  division by zero"},
  };
  for (const Case& c : cases) {
    auto rows = conn->exec(c.sql);
    ASSERT_FALSE(rows.ok()) << c.sql;
    EXPECT_TRUE(rows.status().is(StatusCode::kStore));
    // Only the start is compared, since the server's message may go on with further lines, such as
    // the one pointing at the error's place in the statement.
    EXPECT_EQ(rows.message().substr(0, std::string(c.text).size()), c.text) << rows.message();
    EXPECT_NE(rows.message().back(), '\n');
    EXPECT_EQ(conn->lastSqlState(), c.sqlState) << c.sql;
  }
  // Text the engine can't take (a NUL byte) is refused by it, never cut short.
  auto nul = conn->exec("SELECT $1", {std::string_view("a\0b", 3)});
  EXPECT_FALSE(nul.ok());
  EXPECT_EQ(conn->lastSqlState(), "22021") << nul.message();

  ASSERT_TRUE(conn->exec("CREATE TEMP TABLE u (name text UNIQUE)").ok());
  ASSERT_TRUE(conn->exec("INSERT INTO u VALUES ($1)", {std::string_view("x")}).ok());
  // The success has wiped the 22021 left by the refused NUL.
  EXPECT_EQ(conn->lastSqlState(), "");
  auto twice = conn->exec("INSERT INTO u VALUES ($1)", {std::string_view("x")});
  EXPECT_FALSE(twice.ok());
  EXPECT_EQ(conn->lastSqlState(), kUniqueViolation);
  // A statement the server refuses leaves the session usable, so it must not count as a lost
  // connection.
  EXPECT_FALSE(conn->broken());
}

TEST_F(ConnectionTest, ConnectFailureCarriesLibpqsText) {
  auto missing = Connection::open(postgres().uri("no_such_database"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().is(StatusCode::kStore));
  EXPECT_NE(missing.message().find("database \"no_such_database\" does not exist"), std::string::npos)
      << missing.message();
  // libpq takes a host that starts with a slash as the directory of a Unix socket, so the failure
  // carries the system's text for a missing path.
  auto noServer = Connection::open("host=" + postgres().socketDir() + "/nowhere dbname=x");
  ASSERT_FALSE(noServer.ok());
  EXPECT_NE(noServer.message().find("No such file or directory"), std::string::npos) << noServer.message();
  // A malformed URI comes back from open as an error too, just like an unreachable server.
  EXPECT_FALSE(Connection::open("postgresql://db:notaport/x").ok());
}

TEST_F(ConnectionTest, SessionCarriesTheTimeouts) {
  // setTimeouts sends 5000, which the server reads as milliseconds and shows in its largest whole
  // unit, 5s. These literals must change along with kPostgresTimeout.
  EXPECT_EQ(settings({"statement_timeout", "lock_timeout", "client_encoding"}),
            (std::vector<std::string>{"5s", "5s", "UTF8"}));
}

TEST_F(ConnectionTest, AStatementOverTheTimeoutFailsAndTheNextWorks) {
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  const auto began = std::chrono::steady_clock::now();
  // The sleep is far longer than the timeout, so only a cancellation can end it within the bounds
  // below.
  auto slow = conn->exec("SELECT pg_sleep(60)");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(conn->lastSqlState(), "57014");  // query_canceled
  EXPECT_NE(slow.message().find("canceling statement due to statement timeout"), std::string::npos)
      << slow.message();
  EXPECT_GE(took, kPostgresTimeout - 100ms);
  EXPECT_LT(took, kPostgresTimeout + 5s);
  auto next = conn->exec("SELECT 1");
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(next->rows[0][0], "1");
}

TEST_F(ConnectionTest, AWaitForALockEndsAtTheTimeout) {
  auto holder = connect();
  auto waiter = connect();
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(waiter, nullptr);
  // The table can't be a temporary one, which the waiter's session would not see. Nothing drops it
  // here, hence IF NOT EXISTS.
  ASSERT_TRUE(holder->exec("CREATE TABLE IF NOT EXISTS locked (n bigint)").ok());
  ASSERT_TRUE(holder->exec("BEGIN").ok());
  // This is the one lock mode that blocks a plain SELECT. It lasts until the transaction ends,
  // which is why BEGIN comes first and ROLLBACK later frees the waiter.
  ASSERT_TRUE(holder->exec("LOCK TABLE locked IN ACCESS EXCLUSIVE MODE").ok());
  const auto began = std::chrono::steady_clock::now();
  auto blocked = waiter->exec("SELECT * FROM locked");
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPostgresTimeout + 5s);
  ASSERT_FALSE(blocked.ok());
  // Both timeouts are the same length: whichever fires, the wait is over.
  EXPECT_TRUE(waiter->lastSqlState() == "55P03" || waiter->lastSqlState() == "57014") << blocked.message();
  ASSERT_TRUE(holder->exec("ROLLBACK").ok());
  EXPECT_TRUE(waiter->exec("SELECT * FROM locked").ok());
}

TEST_F(ConnectionTest, NoticesWhenTheServerDropsIt) {
  auto victim = connect();
  auto killer = connect();
  ASSERT_NE(victim, nullptr);
  ASSERT_NE(killer, nullptr);
  EXPECT_FALSE(victim->broken());
  // Integers are bound as bigint while pg_terminate_backend takes an integer, so the cast is
  // needed.
  auto killed = killer->exec("SELECT pg_terminate_backend($1::integer)", {int64_t{victim->backendPid()}});
  ASSERT_TRUE(killed.ok()) << killed.message();
  // True means the signal was sent, not that the backend has already exited.
  ASSERT_EQ(killed->rows[0][0], "t");
  // The first call after the drop may still read the server's farewell;
  // by the second at the latest the connection knows it is gone.
  auto first = victim->exec("SELECT 1");
  EXPECT_FALSE(first.ok());
  if (!victim->broken()) {
    EXPECT_FALSE(victim->exec("SELECT 1").ok());
  }
  EXPECT_TRUE(victim->broken());
  EXPECT_FALSE(killer->broken());
  auto fresh = connect();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->exec("SELECT 1").ok());
}

// The test support's own promises: a socket in a private folder, no TCP
// port, and never a server running as root.
TEST_F(ConnectionTest, ThePrivateServerListensOnlyOnItsSocketAndNotAsRoot) {
  const auto values = settings({"listen_addresses", "unix_socket_directories", "data_directory"});
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "");
  EXPECT_EQ(values[1], postgres().socketDir());
  struct stat data {};
  ASSERT_EQ(stat(values[2].c_str(), &data), 0);
  // PostgreSQL refuses to start unless its own user owns the data directory, so the folder's owner
  // tells who the server runs as.
  EXPECT_NE(data.st_uid, 0u);
}

TEST_F(ConnectionTest, ARestartedServerBreaksOldConnectionsAndTakesNewOnes) {
  auto before = connect();
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(postgres().stop());
  auto during = Connection::open(postgres().testUri());
  EXPECT_FALSE(during.ok());
  // This call must come before the check of broken(): libpq learns that the server has gone only
  // when it next uses the socket.
  EXPECT_FALSE(before->exec("SELECT 1").ok());
  EXPECT_TRUE(before->broken());
  ASSERT_TRUE(postgres().start());
  auto after = connect();
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->exec("SELECT 1").ok());
}

}  // namespace
}  // namespace fernwick::db::postgres
