// The store's engine connections: a SqliteConnection is one open handle on the file
// with its own prepared statements; the ConnectionPool lends them out, one
// caller at a time each, and never has more than kMaxConnections open. take()
// is safe from any thread; a lent connection is used only by the thread that
// took it, which must not take a second one while it holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "db/sqlite/statement.h"

struct sqlite3;

namespace fernwick::db {

// Connections open at once, lent or idle. A read holds one for microseconds,
// so a caller waiting for one to come back waits far less than opening a new
// one takes while thousands of sessions open and close them; and the store's
// descriptors stay few.
inline constexpr size_t kMaxConnections = 64;

class SqliteConnection {
 public:
  // Opens path read-write (creating it) in the engine's serialized mode and
  // applies the connection settings. On failure the handle is closed again.
  static Result<std::unique_ptr<SqliteConnection>> open(const std::string& path);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs statement text without parameters (the schema, transaction control).
  Status exec(const char* sql);

  // Prepares sql (once per connection; sql must have static storage, as it
  // keys the cache), binds args in order from 1 and steps once.
  template <typename... Args>
  Result<Statement> query(std::string_view sql, const Args&... args) {
    failedCode_ = 0;
    Result<sqlite3_stmt*> stmt = prepared(sql);
    if (!stmt.ok()) return failed(stmt.status());
    Statement run(*stmt);
    Status status;
    int index = 0;
    (void)((status = run.bind(++index, args)).ok() && ...);
    if (status.ok()) status = run.step();
    if (!status.ok()) return failed(std::move(status));
    return run;
  }

  // The row id of this connection's last insert; others' inserts never show here.
  int64_t lastInsertId() const;
  // True while an explicit transaction is open.
  bool inTransaction() const;
  // True when the engine opened the file for reading only (the file itself
  // is not writable by this process).
  bool readOnly() const;
  // The engine's extended code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...)
  // when the last exec() or query() failed in the engine; 0 after a success.
  int lastErrorCode() const { return failedCode_; }
  // Replaces the busy timeout with handler(arg, attempt): the engine retries
  // a locked file while it returns non-zero. Only for a connection one thread owns.
  void setBusyHandler(int (*handler)(void* arg, int attempt), void* arg);

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> prepared(std::string_view sql);
  // Notes the engine's code of the failure just reported, and passes it on.
  Status failed(Status status);

  sqlite3* const db_;
  std::unordered_map<std::string_view, sqlite3_stmt*> statements_;
  int failedCode_ = 0;
};

class ConnectionPool;

// A connection lent by the pool, given back when this goes out of scope:
// kept for reuse, unless it was left inside a transaction.
class PooledConnection {
 public:
  PooledConnection(ConnectionPool& pool, std::unique_ptr<SqliteConnection> conn)
      : pool_(&pool), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  SqliteConnection& operator*() const { return *conn_; }
  SqliteConnection* operator->() const { return conn_.get(); }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<SqliteConnection> conn_;
};

class ConnectionPool {
 public:
  // Also caps the engine's memory for all connections of the process.
  explicit ConnectionPool(std::string path);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection; a new one when none is idle and fewer than
  // kMaxConnections are open; else waits until one is given back.
  Result<PooledConnection> take() EXCLUDES(poolMutex_);

 private:
  friend class PooledConnection;
  void giveBack(std::unique_ptr<SqliteConnection> conn) EXCLUDES(poolMutex_);

  const std::string path_;  // constant after construction
  // A leaf lock: held only inside take() and giveBack(), never while opening
  // or closing a connection.
  Mutex poolMutex_;
  CondVar givenBack_;  // a connection came back, or a slot came free
  std::vector<std::unique_ptr<SqliteConnection>> idle_ GUARDED_BY(poolMutex_);
  size_t open_ GUARDED_BY(poolMutex_) = 0;  // idle, lent, or being opened
};

}  // namespace fernwick::db
