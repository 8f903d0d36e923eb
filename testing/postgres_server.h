// A private PostgreSQL server for one test binary: initdb into a temporary
// folder, `postgres` on a Unix socket in it and on no TCP port (as `nobody`
// when the suite runs as root), stopped when the binary ends. Tests reach it
// through PostgresTest; start and stop it from the test's main thread.
// Needs Debian's postgresql-15 (scripts/bootstrap installs it).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"

struct pg_conn;

namespace fernwick::test {

class PostgresServer {
 public:
  // The folder of Debian's initdb and postgres, or nullopt when there is none.
  static std::optional<std::string> findBinaries();

  // Runs initdb and starts the server with the binaries in binDir; a step
  // that fails fails the current test (or the environment) and leaves ok() false.
  explicit PostgresServer(std::string binDir);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return ok_; }
  bool running() const { return pid_ > 0; }

  // A libpq connection string for database dbname on this server.
  std::string uri(std::string_view dbname) const;
  // The same as a postgresql:// URI, the form fernwick-server's --db takes.
  std::string url(std::string_view dbname) const;
  // The database made at start, shared by the binary's tests.
  std::string testUri() const { return uri(kTestDatabase); }
  // A new empty database of its own; the URI, or "" after a failure of the test.
  std::string freshDatabase();
  // The same, its name.
  std::string freshDatabaseName();

  // Ends with pg_terminate_backend every other session connected to dbname
  // and waits until they are gone; how many there were, or -1 after a
  // failure of the test.
  int terminateBackends(std::string_view dbname);

  // Stops the server: SIGINT (its fast shutdown), a bounded wait, SIGKILL
  // only if it has not gone by then. True when it stopped cleanly.
  bool stop();
  // Starts it again on the same data and socket; true once it takes connections.
  bool start();

  // The folder of the socket, as libpq's host=.
  const std::string& socketDir() const { return dir_.path(); }

  static constexpr std::string_view kTestDatabase = "fernwick_test";
  static constexpr std::string_view kSuperuser = "fernwick";

 private:
  bool initdb();
  bool waitReady();
  bool createDatabase(std::string_view name);

  std::string bin_;
  TempDir dir_{"fernwick-pg"};
  uid_t uid_ = 0;  // the user the server runs as; 0: as we are
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
  bool ok_ = false;
};

// A libpq connection of the test's own to one database (a conninfo or a
// URI), for looking at or locking a store from outside, as RawDb does for a
// SQLite file. One RawPostgres belongs to one thread.
class RawPostgres {
 public:
  // Fails the current test when it cannot connect.
  explicit RawPostgres(const std::string& conninfo);
  ~RawPostgres();
  RawPostgres(const RawPostgres&) = delete;
  RawPostgres& operator=(const RawPostgres&) = delete;

  // Every row of sql as text, NULL as "NULL"; a failure fails the current test.
  std::vector<std::vector<std::string>> rows(std::string_view sql);
  void exec(std::string_view sql) { (void)rows(sql); }

 private:
  pg_conn* conn_;
};

// The binary's server: started by the first call (PostgresTest::SetUp, on
// the main thread: the server stops if the thread that started it ends),
// stopped after the binary's last test. nullptr when the binaries are
// missing (postgresMissing() says why) or it would not start (the failure is
// reported, in the test that first asked).
PostgresServer* sharedPostgres();
std::string postgresMissing();

// A test against the binary's server; skipped, with the reason, only where
// PostgreSQL's binaries cannot be found.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  PostgresServer& postgres() { return *sharedPostgres(); }
};

}  // namespace fernwick::test
