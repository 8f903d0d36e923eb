#include "db/sqlite/connection_pool.h"

#include <sqlite3.h>

#include <utility>

#include "db/sqlite/engine_error.h"

namespace fernwick::db {

namespace {

// Every connection is set up the same way; nothing else (journal mode,
// foreign keys, page size) is changed from the engine's defaults.
constexpr const char* kConnectionSetup[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA locking_mode = NORMAL",
    "PRAGMA synchronous = NORMAL",
};

// Memory the engine may use for all connections together before it starts
// reusing cached pages.
constexpr sqlite3_int64 kEngineMemoryLimit = 16 << 20;

}  // namespace

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(raw));  // closes raw on every path
  if (rc != SQLITE_OK) return engineError(raw, rc);
  for (const char* setting : kConnectionSetup) {
    if (Status s = conn->exec(setting); !s.ok()) return s;
  }
  return conn;
}

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Status SqliteConnection::exec(const char* sql) {
  failedCode_ = 0;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status() : failed(engineError(db_, rc));
}

Status SqliteConnection::failed(Status status) {
  failedCode_ = sqlite3_extended_errcode(db_);
  return status;
}

int64_t SqliteConnection::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

bool SqliteConnection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool SqliteConnection::readOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

void SqliteConnection::setBusyHandler(int (*handler)(void* arg, int attempt), void* arg) {
  sqlite3_busy_handler(db_, handler, arg);
}

Result<sqlite3_stmt*> SqliteConnection::prepared(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) return engineError(db_, rc);
  statements_.emplace(sql, stmt);
  return stmt;
}

PooledConnection::~PooledConnection() {
  if (conn_ != nullptr) pool_->giveBack(std::move(conn_));
}

ConnectionPool::ConnectionPool(std::string path) : path_(std::move(path)) {
  // Each pooled connection would otherwise keep its own page cache of up to
  // 2 MiB; past this the engine recycles cache pages instead of growing.
  sqlite3_soft_heap_limit64(kEngineMemoryLimit);
}

Result<PooledConnection> ConnectionPool::take() {
  std::unique_ptr<SqliteConnection> conn;
  {
    MutexLock lock(poolMutex_);
    while (idle_.empty() && open_ >= kMaxConnections) givenBack_.wait(lock);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // this caller's slot, while it opens one
    }
  }
  if (conn == nullptr) {
    Result<std::unique_ptr<SqliteConnection>> opened = SqliteConnection::open(path_);
    if (!opened.ok()) {
      MutexLock lock(poolMutex_);
      --open_;
      givenBack_.notifyOne();
      return opened.status();
    }
    conn = std::move(opened).value();
  }
  return PooledConnection(*this, std::move(conn));
}

void ConnectionPool::giveBack(std::unique_ptr<SqliteConnection> conn) {
  // A connection left mid-transaction (a failed ROLLBACK) is closed, not
  // reused; its slot is free for a new one.
  const bool reusable = !conn->inTransaction();
  if (!reusable) conn.reset();
  MutexLock lock(poolMutex_);
  if (reusable) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  givenBack_.notifyOne();
}

}  // namespace fernwick::db
