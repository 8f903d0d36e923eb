#include "tools/load/probe/sqlite_rate.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>

namespace fernwick::bench {
namespace {

// The accounts table of the store, so that each insert maintains the same
// unique index.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS players ( id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT "
    "NULL, "
    "password_hash TEXT NOT NULL, created_at DATETIME NOT NULL );";
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000; PRAGMA locking_mode = NORMAL; PRAGMA synchronous = NORMAL;";
constexpr const char* kInsert = "INSERT INTO players (username, password_hash, created_at) VALUES (?, ?, ?)";

}  // namespace

SqliteRate measureSqliteInserts(const std::string& dir, int count) {
  SqliteRate r;
  std::string path = dir + "/sqlite-rate-" + std::to_string(getpid()) + ".db";
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  auto failed = [&](const char* step) {
    r.error = std::string(step) + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    failed("open");
  } else if (sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
    failed("pragmas");
  } else if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    failed("schema");
  } else if (sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) != SQLITE_OK) {
    failed("prepare");
  } else {
    const std::string hash(64, 'a');
    const std::string created = "2025-01-01 00:00:00.5+00:00";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      std::string name = "sqlite-rate-" + std::to_string(i);
      // name dies with each pass, so SQLite takes its own copy; hash and created outlive the loop
      // and are bound without one.
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, hash.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, created.c_str(), -1, SQLITE_STATIC);
      // With no BEGIN, each step commits its own transaction, so the cost of a commit is part of
      // the measurement.
      if (sqlite3_step(insert) != SQLITE_DONE) {
        failed("insert");
        break;
      }
      sqlite3_reset(insert);
      ++r.inserts;
    }
    // Also set when an insert failed, and then includes the time of the failed one.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The statement goes first, since sqlite3_close refuses while one is open; both calls accept
  // null.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  return r;
}

}  // namespace fernwick::bench
