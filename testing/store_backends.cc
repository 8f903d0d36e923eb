/*
 * Gives each test a fresh store on SQLite or PostgreSQL and injects faults into it from outside.
 * StoreTest::SetUp has StoreBackend::make find a place for the store, a file in a temporary folder
 * or a new database on the shared server, and then opens the store at its dbValue. Rows are read
 * and triggers made over a second connection, and write locks are held over a third, so that
 * reading still works while writers wait.
 */
#include "testing/store_backends.h"

#include <string>
#include <utility>

#include "testing/postgres_server.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"

namespace fernwick::test {
namespace {

std::string text(std::string_view s) { return std::string(s); }

// GTEST_SKIP returns from the function it stands in, which must return void, so make cannot use it
// directly. The test stays marked as skipped, which SetUp looks at afterwards.
void skipWithoutPostgres() { GTEST_SKIP() << postgresMissing(); }

// A store's file in a folder of its own. Triggers are the faults: SQLite
// saves with INSERT OR REPLACE, so an insert trigger sees every save.
class SqliteBackend final : public StoreBackend {
 public:
  const std::string& dbValue() const override { return path_; }

  Rows rows(std::string_view sql) override { return raw().rows(text(sql)); }

  std::string epochSeconds(std::string_view column) const override {
    return "strftime('%s', " + text(column) + ")";
  }

  Rows schemaObjects() override { return rows("SELECT type, name FROM sqlite_master ORDER BY type, name"); }

  // The trigger is named after its table, so a table can have one refusal at a time, and
  // allowWrites finds it by that name.
  void refuseWrites(std::string_view table, std::string_view condition) override {
    exec("CREATE TRIGGER refuse_" + text(table) + " BEFORE INSERT ON " + text(table) + " WHEN " +
         text(condition) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  void allowWrites(std::string_view table) override { exec("DROP TRIGGER refuse_" + text(table)); }

  void slipInName(std::string_view name) override {
    const std::string quoted = "'" + text(name) + "'";
    // The inner insert carries the hash 'theirs', which the condition excludes, so it does not set
    // off the trigger again.
    exec("CREATE TRIGGER slip_in BEFORE INSERT ON players WHEN NEW.username = " + quoted +
         " AND NEW.password_hash <> 'theirs' BEGIN INSERT INTO players (username, password_hash, "
         "created_at) VALUES (" +
         quoted + ", 'theirs', 'x'); END");
  }

  void holdWrites() override {
    holder_ = std::make_unique<RawDb>(path_);
    // A reserved lock: other writers wait, readers go on.
    holder_->exec("PRAGMA busy_timeout = 5000; BEGIN IMMEDIATE; DELETE FROM player_states WHERE 0");
  }

  void releaseWrites() override {
    // Needs a holdWrites before it, as holder_ is null otherwise.
    holder_->exec("ROLLBACK");
    holder_.reset();
  }

  std::optional<std::string> positionWithoutAccountRefusal() const override { return std::nullopt; }
  std::optional<std::string> heldWritesFailure() const override { return "database is locked"; }

 private:
  // Opened at the first use, once the store has made the file.
  RawDb& raw() {
    if (raw_ == nullptr) {
      raw_ = std::make_unique<RawDb>(path_);
      // The store's writer may be committing when the test looks.
      raw_->exec("PRAGMA busy_timeout = 5000");
    }
    return *raw_;
  }

  // The order of these members matters: path_ is built from dir_, and the connections, declared
  // last, close before the folder is removed.
  TempDir dir_{"fernwick-store"};
  const std::string path_ = dir_.file("fernwick.db");
  std::unique_ptr<RawDb> raw_;
  std::unique_ptr<RawDb> holder_;
};

// A database of its own on the binary's private server. Trigger functions
// that RAISE are the faults.
class PostgresBackend final : public StoreBackend {
 public:
  // raw_ connects with uri_, not with the parameter, which has been moved from by then; this needs
  // uri_ declared before raw_.
  explicit PostgresBackend(std::string uri) : uri_(std::move(uri)), raw_(uri_) {
    raw_.rows(
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'refused' USING DETAIL = 'a trigger of the test'; END $$");
  }

  const std::string& dbValue() const override { return uri_; }

  Rows rows(std::string_view sql) override { return raw_.rows(sql); }

  std::string epochSeconds(std::string_view column) const override {
    return "extract(epoch FROM " + text(column) + ")::bigint::text";
  }

  // Temporary tables too, which sessions other than the test's make.
  Rows schemaObjects() override {
    // pg_class lists relations such as tables and indexes, so the test's own functions and
    // triggers do not show up here.
    return rows(
        "SELECT c.relkind::text, c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = "
        "c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname "
        "NOT LIKE 'pg_toast%' ORDER BY 1, 2");
  }

  void refuseWrites(std::string_view table, std::string_view condition) override {
    // Writing over an existing row can be an UPDATE in PostgreSQL, which an insert trigger alone
    // would not see.
    exec("CREATE TRIGGER refuse_" + text(table) + " BEFORE INSERT OR UPDATE ON " + text(table) +
         " FOR EACH ROW WHEN (" + text(condition) + ") EXECUTE FUNCTION refuse()");
  }

  void allowWrites(std::string_view table) override {
    exec("DROP TRIGGER refuse_" + text(table) + " ON " + text(table));
  }

  void slipInName(std::string_view name) override {
    const std::string quoted = "'" + text(name) + "'";
    // RETURN NEW lets the original insert go on, so that it meets the name just taken. The
    // function's own insert fires the trigger's check again, and the condition on 'theirs' ends
    // the recursion there.
    exec(
        "CREATE FUNCTION slip_in() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO players (username, password_hash, created_at) VALUES (NEW.username, 'theirs', now()); "
        "RETURN NEW; END $$");
    exec("CREATE TRIGGER slip_in BEFORE INSERT ON players FOR EACH ROW WHEN (NEW.username = " + quoted +
         " AND NEW.password_hash <> 'theirs') EXECUTE FUNCTION slip_in()");
  }

  void holdWrites() override {
    holder_ = std::make_unique<RawPostgres>(uri_);
    // LOCK TABLE works only inside a transaction, and the lock lasts until that transaction ends,
    // here with the ROLLBACK in releaseWrites.
    holder_->rows("BEGIN");
    // Other writers wait, readers go on.
    holder_->rows("LOCK TABLE player_states IN EXCLUSIVE MODE");
  }

  void releaseWrites() override {
    holder_->rows("ROLLBACK");
    holder_.reset();
  }

  std::optional<std::string> positionWithoutAccountRefusal() const override {
    return "insert or update on table \"player_states\" violates foreign key constraint "
           "\"player_states_player_id_fkey\"";
  }
  std::optional<std::string> heldWritesFailure() const override {
    return "canceling statement due to lock timeout";
  }

 private:
  const std::string uri_;
  RawPostgres raw_;
  std::unique_ptr<RawPostgres> holder_;
};

}  // namespace

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks for
void PrintTo(Engine engine, std::ostream* out) { *out << engineName({engine, 0}); }

std::unique_ptr<StoreBackend> StoreBackend::make(Engine engine) {
  if (engine == Engine::kSqlite) return std::make_unique<SqliteBackend>();
  if (!PostgresServer::findBinaries()) {
    skipWithoutPostgres();
    return nullptr;
  }
  PostgresServer* server = sharedPostgres();
  // A test may have stopped the shared server and not started it again, so a server that exists is
  // not enough.
  if (server == nullptr || !server->running()) {
    ADD_FAILURE() << (server == nullptr ? "the test PostgreSQL server did not start"
                                        : "a test before this one left the server stopped");
    return nullptr;
  }
  const std::string name = server->freshDatabaseName();
  // The server has already failed the test in this case.
  if (name.empty()) return nullptr;
  return std::make_unique<PostgresBackend>(server->url(name));
}

void StoreTest::SetUp() {
  backend_ = StoreBackend::make(GetParam());
  if (backend_ == nullptr) {
    // A null backend means either a skip or a failure, and only the latter may be reported as one.
    if (!IsSkipped()) FAIL() << "no fresh store on " << engineName({GetParam(), 0});
    return;
  }
  store_ = open();
  ASSERT_NE(store_, nullptr);
}

// The store reads wallNanos_ through the lambda at each call, so a test moves the store's time by
// setting it; the fixture must therefore outlive the store. The result is not put into store_,
// which leaves a store already open there untouched.
std::unique_ptr<db::PlayerStore> StoreTest::open() {
  auto opened = db::PlayerStore::InitDB(backend_->dbValue(), [this] { return wallNanos_.load(); });
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(opened.ok()) << opened.message();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

}  // namespace fernwick::test
