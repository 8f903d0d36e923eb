#include "db/player_store.h"

#include <string>
#include <utility>

#include "db/connection_pool.h"
#include "db/fair_shared_lock.h"
#include "db/password_hash.h"
#include "db/timestamp_text.h"
#include "protocol/constants.h"

namespace fernwick::db {

namespace {

// The statements, fixed texts with positional parameters. Nothing is ever
// built from input.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS players ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "username TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL, created_at DATETIME NOT NULL );"
    "CREATE TABLE IF NOT EXISTS player_states ( player_id INTEGER PRIMARY KEY, "
    "x INTEGER NOT NULL, y INTEGER NOT NULL, last_seen DATETIME NOT NULL, "
    "FOREIGN KEY(player_id) REFERENCES players(id) );";
constexpr std::string_view kNameTaken = "SELECT EXISTS(SELECT 1 FROM players WHERE username = ?)";
constexpr std::string_view kInsertPlayer =
    "INSERT INTO players (username, password_hash, created_at) VALUES (?, ?, ?)";
constexpr std::string_view kSelectCredentials =
    "SELECT id, password_hash FROM players WHERE username = ?";
constexpr std::string_view kSaveState =
    "INSERT OR REPLACE INTO player_states ( player_id, x, y, last_seen ) VALUES (?, ?, ?, ?)";
constexpr std::string_view kLoadState = "SELECT x, y FROM player_states WHERE player_id = ?";
constexpr std::string_view kSelectUsername = "SELECT username FROM players WHERE id = ?";

Status invalidCredentials() {
  return Status::Error(StatusCode::kInvalidCredentials, std::string(ErrInvalidCredentials));
}

}  // namespace

struct PlayerStore::Impl {
  Impl(std::string dbPath, WallClock clock) : wallClock(std::move(clock)), pool(std::move(dbPath)) {}

  std::string now() const { return timestampText(wallClock()); }

  const WallClock wallClock;  // constant after construction
  // Within the process, reads share the file and writes take turns, neither
  // starving the other. Under the rollback journal the
  // engine's own locking among our connections goes wrong under load: a
  // connection holding its read lock that wants to write while another
  // writer waits is a deadlock the engine breaks at once with "database is
  // locked", and readers polling past back-to-back commits can starve for the
  // whole busy timeout. Sessions would lose registrations and saves. Taken
  // before the pool's lock, never after (the pool's is a leaf); the busy
  // timeout still covers other processes.
  FairSharedLock fileLock;
  ConnectionPool pool;

  // Every statement on the file goes through these, so the compiler checks
  // that a read holds fileLock at least shared and a write holds it alone.
  template <typename... Args>
  Result<Statement> read(Connection& c, std::string_view sql, const Args&... args)
      REQUIRES_SHARED(fileLock) {
    return c.query(sql, args...);
  }
  template <typename... Args>
  Result<Statement> write(Connection& c, std::string_view sql, const Args&... args)
      REQUIRES(fileLock) {
    return c.query(sql, args...);
  }
  Status exec(Connection& c, const char* sql) REQUIRES(fileLock) { return c.exec(sql); }
};

PlayerStore::PlayerStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlayerStore::~PlayerStore() = default;

Result<std::unique_ptr<PlayerStore>> PlayerStore::InitDB(const std::string& dbPath,
                                                         WallClock wallClock) {
  std::unique_ptr<PlayerStore> store(
      new PlayerStore(std::make_unique<Impl>(dbPath, std::move(wallClock))));
  Impl& impl = *store->impl_;
  FairSharedLock::Exclusive turn(impl.fileLock);
  Result<PooledConnection> conn = impl.pool.take();
  if (!conn.ok()) return conn.status();
  // Each CREATE runs in its own implicit transaction; the second is not run
  // when the first fails. Existing tables and their rows stay as they are.
  if (Status s = impl.exec(**conn, kSchema); !s.ok()) return s;
  return store;
}

Result<int64_t> PlayerStore::RegisterPlayer(std::string_view username, std::string_view password) {
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  Connection& c = **conn;
  {
    FairSharedLock::Shared share(impl_->fileLock);
    Result<Statement> stmt = impl_->read(c, kNameTaken, username);
    if (!stmt.ok()) return stmt.status();
    Result<int64_t> taken = stmt->readInt(0);
    if (!taken.ok()) return taken.status();
    if (*taken != 0) return Status::Error(StatusCode::kUserExists, std::string(ErrUserExists));
  }
  const std::string hash = hashPassword(password);
  const std::string createdAt = impl_->now();
  FairSharedLock::Exclusive turn(impl_->fileLock);
  Result<Statement> insert = impl_->write(c, kInsertPlayer, username, hash, createdAt);
  if (!insert.ok()) return insert.status();
  // Read on this connection right after its insert.
  return c.lastInsertId();
}

Result<int64_t> PlayerStore::AuthenticatePlayer(std::string_view username,
                                                std::string_view password) {
  FairSharedLock::Shared share(impl_->fileLock);
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  Result<Statement> stmt = impl_->read(**conn, kSelectCredentials, username);
  if (!stmt.ok()) return stmt.status();
  if (!stmt->hasRow()) return invalidCredentials();
  Result<int64_t> id = stmt->readInt(0);
  if (!id.ok()) return id.status();
  Result<std::string> storedHash = stmt->readText(1);
  if (!storedHash.ok()) return storedHash.status();
  if (hashPassword(password) != *storedHash) return invalidCredentials();
  return id;
}

Result<Position> PlayerStore::LoadPlayerState(int64_t playerID) {
  FairSharedLock::Shared share(impl_->fileLock);
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  Result<Statement> stmt = impl_->read(**conn, kLoadState, playerID);
  if (!stmt.ok()) return stmt.status();
  if (!stmt->hasRow()) return Position{kStartPosition.x, kStartPosition.y};
  Result<int64_t> x = stmt->readInt(0);
  if (!x.ok()) return x.status();
  Result<int64_t> y = stmt->readInt(1);
  if (!y.ok()) return y.status();
  return Position{*x, *y};
}

Result<std::string> PlayerStore::GetUsername(int64_t playerID) {
  FairSharedLock::Shared share(impl_->fileLock);
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  Result<Statement> stmt = impl_->read(**conn, kSelectUsername, playerID);
  if (!stmt.ok()) return stmt.status();
  if (!stmt->hasRow()) return Status::Error(StatusCode::kNotFound, std::string(ErrNoRows));
  return stmt->readText(0);
}

Status PlayerStore::SavePlayerState(int64_t playerID, int64_t x, int64_t y) {
  FairSharedLock::Exclusive turn(impl_->fileLock);
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  const std::string lastSeen = impl_->now();
  return impl_->write(**conn, kSaveState, playerID, x, y, lastSeen).status();
}

Status PlayerStore::SavePlayerStates(std::span<const SavedPosition> positions) {
  if (positions.empty()) return Status();
  FairSharedLock::Exclusive turn(impl_->fileLock);
  Result<PooledConnection> conn = impl_->pool.take();
  if (!conn.ok()) return conn.status();
  Connection& c = **conn;
  if (Status s = impl_->exec(c, "BEGIN IMMEDIATE"); !s.ok()) return s;
  const std::string lastSeen = impl_->now();
  Status status;
  for (const SavedPosition& p : positions) {
    status = impl_->write(c, kSaveState, p.playerID, p.x, p.y, lastSeen).status();
    if (!status.ok()) break;
  }
  if (status.ok()) status = impl_->exec(c, "COMMIT");
  // A failed COMMIT leaves the transaction open; undo it whole. Should even
  // that fail, the pool closes the connection rather than reuse it mid-way.
  if (!status.ok()) (void)impl_->exec(c, "ROLLBACK");
  return status;
}

}  // namespace fernwick::db
