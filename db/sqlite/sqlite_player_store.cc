#include "db/sqlite/sqlite_player_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "db/password_hash.h"
#include "db/sqlite/connection_pool.h"
#include "db/sqlite/fair_shared_lock.h"
#include "db/sqlite/group_commit.h"
#include "db/sqlite/store_lock.h"
#include "db/timestamp_text.h"
#include "protocol/constants.h"

namespace fernwick::db {

namespace {

// The statements, fixed texts with positional parameters. Nothing is ever
// built from input. The writes are the writer's (group_commit.cc).
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS players ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "username TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL, created_at DATETIME NOT NULL );"
    "CREATE TABLE IF NOT EXISTS player_states ( player_id INTEGER PRIMARY KEY, "
    "x INTEGER NOT NULL, y INTEGER NOT NULL, last_seen DATETIME NOT NULL, "
    "FOREIGN KEY(player_id) REFERENCES players(id) );";
constexpr std::string_view kSelectCredentials = "SELECT id, password_hash FROM players WHERE username = ?";
constexpr std::string_view kLoadState = "SELECT x, y FROM player_states WHERE player_id = ?";
constexpr std::string_view kSelectUsername = "SELECT username FROM players WHERE id = ?";

Status invalidCredentials() {
  return Status::error(StatusCode::kInvalidCredentials, std::string(ErrInvalidCredentials));
}

}  // namespace

struct SqlitePlayerStore::Impl {
  Impl(std::string dbPath, WallClock clock, StoreLock lock)
      : holder(std::move(lock)), wallClock(std::move(clock)), pool(std::move(dbPath)) {}

  std::string now() const { return timestampText(wallClock()); }

  // Tells offline chores that a server has the file. First member, so it is
  // let go last, once every engine connection is closed (store_lock.h).
  StoreLock holder;
  const WallClock wallClock;  // constant after construction
  // Readers share the file with each other and with the writer's open
  // transaction; the writer holds this alone only while it commits, the one
  // moment the rollback journal locks readers out. Without it, readers that
  // meet back-to-back commits poll the engine's lock and can starve for the
  // whole busy timeout. Taken after a connection is in hand, so that a reader
  // waiting for one does not hold up a commit; the busy timeout still covers
  // other processes.
  FairSharedLock fileLock;
  ConnectionPool pool;
  std::unique_ptr<GroupCommit> writer;  // set by InitDB; stopped before fileLock goes

  // Every read on the file goes through this, so the compiler checks that it
  // holds fileLock at least shared.
  template <typename... Args>
  Result<Statement> read(SqliteConnection& c, std::string_view sql, const Args&... args)
      REQUIRES_SHARED(fileLock) {
    return c.query(sql, args...);
  }
  Status exec(SqliteConnection& c, const char* sql) REQUIRES(fileLock) { return c.exec(sql); }
};

namespace {

// The file holds the password hashes: a new one is made readable by its owner
// alone (the engine gives its journal the same mode). An existing file keeps
// the mode its operator gave it. A failure here is left to the engine's own
// open, which reports it in its words.
void createPrivately(const std::string& dbPath) {
  if (dbPath.empty() || dbPath == ":memory:") return;
  int fd = ::open(dbPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

SqlitePlayerStore::SqlitePlayerStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqlitePlayerStore::~SqlitePlayerStore() = default;

Result<std::unique_ptr<PlayerStore>> SqlitePlayerStore::open(const std::string& dbPath, WallClock wallClock) {
  createPrivately(dbPath);
  // An offline chore that holds the file is brief: wait for it as long as a
  // statement waits for a lock, then open all the same (the engine's own
  // locks keep the file sound either way) rather than fail to start.
  StoreLock holder = StoreLock::share(dbPath, kBusyTimeout);
  std::unique_ptr<SqlitePlayerStore> store(
      new SqlitePlayerStore(std::make_unique<Impl>(dbPath, std::move(wallClock), std::move(holder))));
  Impl& impl = *store->impl_;
  {
    WriterLock turn(impl.fileLock);
    Result<PooledConnection> conn = impl.pool.take();
    if (!conn.ok()) return conn.status();
    // Each CREATE runs in its own implicit transaction; the second is not run
    // when the first fails. Existing tables and their rows stay as they are.
    if (Status s = impl.exec(**conn, kSchema); !s.ok()) return s;
  }
  Result<std::unique_ptr<GroupCommit>> writer = startSqliteWriter(dbPath, impl.fileLock);
  if (!writer.ok()) return writer.status();
  impl.writer = std::move(writer).value();
  return std::unique_ptr<PlayerStore>(std::move(store));
}

Result<int64_t> SqlitePlayerStore::RegisterPlayer(std::string_view username, std::string_view password) {
  const std::string hash = hashPassword(password);
  const std::string createdAt = impl_->now();
  return impl_->writer->registerPlayer(username, hash, createdAt);
}

Result<int64_t> SqlitePlayerStore::AuthenticatePlayer(std::string_view username, std::string_view password) {
  int64_t id = 0;
  std::string storedHash;
  {
    Result<PooledConnection> conn = impl_->pool.take();
    if (!conn.ok()) return conn.status();
    ReaderLock share(impl_->fileLock);
    Result<Statement> stmt = impl_->read(**conn, kSelectCredentials, username);
    if (!stmt.ok()) return stmt.status();
    if (!stmt->hasRow()) return invalidCredentials();
    Result<int64_t> storedId = stmt->readInt(0);
    if (!storedId.ok()) return storedId.status();
    Result<std::string> hash = stmt->readText(1);
    if (!hash.ok()) return hash.status();
    id = *storedId;
    storedHash = std::move(hash).value();
  }
  // Hashed outside the lock: a commit waiting for it need not wait for this.
  if (hashPassword(password) != storedHash) return invalidCredentials();
  return id;
}

Result<Position> SqlitePlayerStore::LoadPlayerState(int64_t playerID) {
  if (std::optional<Position> kept = impl_->writer->keptPosition(playerID)) return *kept;
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  ReaderLock share(impl_->fileLock);
  Result<Statement> stmt = impl_->read(**conn, kLoadState, playerID);
  if (!stmt.ok()) return stmt.status();
  if (!stmt->hasRow()) return Position{kStartPosition.x, kStartPosition.y};
  Result<int64_t> x = stmt->readInt(0);
  if (!x.ok()) return x.status();
  Result<int64_t> y = stmt->readInt(1);
  if (!y.ok()) return y.status();
  return Position{*x, *y};
}

Result<std::string> SqlitePlayerStore::GetUsername(int64_t playerID) {
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  ReaderLock share(impl_->fileLock);
  Result<Statement> stmt = impl_->read(**conn, kSelectUsername, playerID);
  if (!stmt.ok()) return stmt.status();
  if (!stmt->hasRow()) return Status::error(StatusCode::kNotFound, std::string(kErrNoRows));
  return stmt->readText(0);
}

Status SqlitePlayerStore::SavePlayerState(int64_t playerID, int64_t x, int64_t y) {
  const SavedPosition position{playerID, x, y};
  return impl_->writer->save(std::span<const SavedPosition>(&position, 1), impl_->now());
}

Status SqlitePlayerStore::savePlayerStates(std::span<const SavedPosition> positions) {
  return impl_->writer->save(positions, impl_->now());
}

UnsavedPositions SqlitePlayerStore::flushPendingSaves(std::chrono::steady_clock::duration patience) {
  return impl_->writer->flush(patience);
}

SaveHealth SqlitePlayerStore::saveHealth() { return impl_->writer->saveHealth(); }

bool SqlitePlayerStore::stopWrites(std::chrono::steady_clock::duration patience) {
  return impl_->writer->close(patience);
}

Status SqlitePlayerStore::checkWritable() {
  Impl& impl = *impl_;
  Result<PooledConnection> conn = impl.pool.take();
  if (!conn.ok()) return conn.status();
  if ((*conn)->readOnly()) {
    return Status::error(StatusCode::kStore, "attempt to write a readonly database");
  }
  // A table made and dropped again: the first page written makes the engine
  // create its journal, which a directory that is not writable refuses.
  // Rolled back, the file is as it was; readers are kept out of it only
  // between the write and the rollback, as by any commit.
  WriterLock turn(impl.fileLock);
  Status written = impl.exec(**conn, "BEGIN IMMEDIATE");
  if (written.ok()) written = impl.exec(**conn, "CREATE TABLE fernwick_write_probe (x INTEGER)");
  const int code = (*conn)->lastErrorCode();
  if ((*conn)->inTransaction()) (void)impl.exec(**conn, "ROLLBACK");
  if (code == SQLITE_READONLY_DIRECTORY || (code & 0xff) == SQLITE_CANTOPEN) {
    return Status::error(StatusCode::kStore,
                         written.message() + "; its directory does not let the journal be made");
  }
  return written;
}

}  // namespace fernwick::db
