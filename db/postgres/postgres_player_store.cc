#include "db/postgres/postgres_player_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "db/group_commit.h"
#include "db/password_hash.h"
#include "db/postgres/connection.h"
#include "db/postgres/schema.h"
#include "db/timestamp_text.h"
#include "protocol/constants.h"

namespace fernwick::db::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// Connections kept open at most: enough for the server's threads that call
// at once, few enough that several servers share one PostgreSQL's default of
// 100 connections.
constexpr size_t kPoolSize = 8;

// Fixed texts with positional parameters; nothing is built from input.
constexpr std::string_view kInsertPlayer =
    "INSERT INTO players (username, password_hash, created_at) VALUES ($1, $2, $3::timestamptz) RETURNING id";
constexpr std::string_view kSelectCredentials = "SELECT id, password_hash FROM players WHERE username = $1";
constexpr std::string_view kLoadState = "SELECT x, y FROM player_states WHERE player_id = $1";
constexpr std::string_view kSelectUsername = "SELECT username FROM players WHERE id = $1";
constexpr std::string_view kUpsertState =
    "INSERT INTO player_states (player_id, x, y, last_seen) VALUES ($1, $2, $3, $4::timestamptz) "
    "ON CONFLICT (player_id) DO UPDATE SET x = excluded.x, y = excluded.y, last_seen = excluded.last_seen";

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kSavepoint = "SAVEPOINT one_write";
constexpr std::string_view kRelease = "RELEASE SAVEPOINT one_write";
constexpr std::string_view kRollbackTo = "ROLLBACK TO SAVEPOINT one_write";

// The wait for a lock, for the rest of this transaction only (SET LOCAL).
// Statements that merely run slow keep their own timeout.
constexpr std::string_view kWaitAtMost = "SELECT set_config('lock_timeout', $1, true)";
// A batch whose earliest write has waited this long already has its writes'
// waits for a lock cut to what that write has left. Far more than a batch
// takes when nothing holds it up, so that only one held up pays the extra
// statement.
constexpr std::chrono::milliseconds kSlowBatch{500};

constexpr std::string_view kWriteProbe = "CREATE TEMP TABLE fernwick_write_probe (x bigint)";

Status invalidCredentials() {
  return Status::error(StatusCode::kInvalidCredentials, std::string(ErrInvalidCredentials));
}

Status engineError(const Status& failure) {
  return Status::error(failure.code(), primaryMessage(failure.message()));
}

int64_t readInt(const std::optional<std::string>& value) { return value ? std::stoll(*value) : 0; }

Status userExists() { return Status::error(StatusCode::kUserExists, std::string(ErrUserExists)); }

// The writer's statements on its own connection, outside the pool, so reads
// never wait behind it. Each call waits kPostgresTimeout at most (the
// connection's own timeouts), then fails with the engine's text. A
// connection the server dropped is replaced at the next transaction's begin.
class PostgresCommitEngine final : public CommitEngine {
 public:
  explicit PostgresCommitEngine(std::string uri) : uri_(std::move(uri)) {}

  Status begin() override {
    pending_.clear();
    // At rest the server sends nothing unasked: anything waiting on the
    // socket is its goodbye (a restart, pg_terminate_backend).
    if (conn_ != nullptr && (conn_->broken() || conn_->goneWhileIdle())) {
      conn_.reset();
      lost_ = true;
    }
    if (conn_ == nullptr) {
      Result<std::unique_ptr<Connection>> opened = Connection::open(uri_);
      if (!opened.ok()) {
        fault_ = Fault::kConnection;
        lost_ = true;
        return engineError(opened.status());
      }
      conn_ = std::move(opened).value();
      // Back after an outage: every kept save goes in the next transaction.
      if (std::exchange(lost_, false) && writer_ != nullptr) writer_->retryKeptNow();
    }
    defer(kBegin);
    return Status();
  }
  void attach(GroupCommit& writer) override { writer_ = &writer; }
  void setDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  // A write waits for a lock only until the earliest deadline of its batch,
  // so that a caller behind one that waited does not wait as long again.
  // Only a batch that has taken long already pays the extra statement.
  Status savepoint() override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left < kPostgresTimeout - kSlowBatch) {
      waitMs_ = std::to_string(std::max<int64_t>(left.count(), 1));
      defer(kWaitAtMost, {std::string_view(waitMs_)});
    }
    defer(kSavepoint);
    return Status();
  }
  Status releaseSavepoint() override {
    defer(kRelease);
    return Status();
  }
  Status rollbackToSavepoint() override { return run(kRollbackTo); }

  Result<int64_t> insertPlayer(std::string_view username, std::string_view passwordHash,
                               std::string_view createdAt) override {
    Result<Rows> inserted = send(kInsertPlayer, {username, passwordHash, createdAt});
    if (!inserted.ok()) {
      if (conn_->lastSqlState() == kUniqueViolation) {
        fault_ = Fault::kWrite;
        return userExists();
      }
      return failed(inserted.status());
    }
    return readInt(inserted->rows.at(0).at(0));
  }

  Status savePosition(const SavedPosition& p, std::string_view lastSeen) override {
    Result<Rows> saved = send(kUpsertState, {p.playerID, p.x, p.y, lastSeen});
    if (saved.ok()) return Status();
    Status error = failed(saved.status());
    // The foreign key: the account was deleted (fernwick-admin delete)
    // while its player was online.
    if (fault_ == Fault::kWrite && conn_->lastSqlState() == kForeignKeyViolation) fault_ = Fault::kNoAccount;
    return error;
  }

  Status commit() override { return run(kCommit); }

  void rollback() override {
    pending_.clear();
    if (conn_ == nullptr) return;
    // One that cannot roll back may still be inside the transaction: the
    // next begin opens another.
    if (conn_->broken() || !conn_->exec(kRollback).ok()) {
      conn_.reset();
      lost_ = true;
    }
  }

  // Only the writer's own statements wait for a lock, each at most
  // lock_timeout, and that fails the write alone.
  Fault lastFault() const override { return fault_; }
  Status lockedError() const override {
    return Status::error(StatusCode::kStore, "timed out waiting for a lock in the database");
  }

 private:
  // Statements whose outcome matters to no caller on its own (the begin, a
  // savepoint and its release, the bound of a wait) go out with the next
  // that does, in one round trip: a write costs one round trip, not three.
  // A failure among them is that statement's failure.
  void defer(std::string_view sql, std::vector<Param> params = {}) {
    pending_.push_back(Connection::Statement{sql, std::move(params)});
  }
  Result<Rows> send(std::string_view sql, std::vector<Param> params = {}) {
    if (pending_.empty()) return conn_->exec(sql, params);
    defer(sql, std::move(params));
    std::vector<Result<Rows>> done = conn_->execAll(pending_);
    pending_.clear();
    for (Result<Rows>& one : done) {
      if (!one.ok()) return one.status();
    }
    return std::move(done.back());
  }
  Status run(std::string_view sql) {
    Result<Rows> done = send(sql);
    return done.ok() ? Status() : failed(done.status());
  }

  // A statement that fails leaves the transaction in need of a rollback to
  // the savepoint, unless the connection went with it.
  Status failed(const Status& status) {
    fault_ = conn_->broken() ? Fault::kConnection : Fault::kWrite;
    return engineError(status);
  }

  const std::string uri_;
  GroupCommit* writer_ = nullptr;
  std::unique_ptr<Connection> conn_;
  bool lost_ = false;  // the connection was lost, or could not be made, since the last one made
  Fault fault_ = Fault::kWrite;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::vector<Connection::Statement> pending_;
  std::string waitMs_;  // the bound a deferred kWaitAtMost points into
};

}  // namespace

struct PostgresPlayerStore::Impl {
  Impl(std::string u, WallClock clock) : uri(std::move(u)), wallClock(std::move(clock)) {}

  const std::string uri;
  const WallClock wallClock;

  // A connection lent to one call; back to the pool when it ends, or closed
  // when the server dropped it.
  class Lent {
   public:
    Lent(Impl& impl, std::unique_ptr<Connection> conn) : impl_(impl), conn_(std::move(conn)) {}
    ~Lent() { impl_.giveBack(std::move(conn_)); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    Impl& impl_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, a new one while fewer than kPoolSize are open, or
  // the next one given back within kPostgresTimeout.
  Result<std::unique_ptr<Lent>> take() {
    {
      MutexLock lock(poolMu);
      const Clock::time_point deadline = Clock::now() + kPostgresTimeout;
      while (idle.empty() && open >= kPoolSize) {
        if (!returned.waitUntil(lock, deadline) && idle.empty() && open >= kPoolSize) {
          return Status::error(StatusCode::kStore, "timed out waiting for a connection to the database");
        }
      }
      // One the server has closed since its last call is let go here, so
      // that the first call after a restart does not fail on it.
      while (!idle.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle.back());
        idle.pop_back();
        if (!conn->goneWhileIdle()) return std::make_unique<Lent>(*this, std::move(conn));
        --open;
        lost.store(true);
      }
      ++open;
    }
    // Connected outside the lock: a server that is down holds up this call
    // alone, for the connect timeout at most.
    Result<std::unique_ptr<Connection>> conn = Connection::open(uri);
    if (!conn.ok()) {
      lost.store(true);
      giveBack(nullptr);
      return engineError(conn.status());
    }
    // Connected again after a connection was lost: the server is back, and
    // the saves kept while it was away need not wait out their back-off.
    if (lost.exchange(false) && writer != nullptr) writer->retryKeptNow();
    return std::make_unique<Lent>(*this, std::move(conn).value());
  }

  void giveBack(std::unique_ptr<Connection> conn) {
    MutexLock lock(poolMu);
    if (conn != nullptr && !conn->broken()) {
      idle.push_back(std::move(conn));
    } else {
      --open;
    }
    returned.notifyOne();
  }

  // Runs one statement on a connection of the pool.
  Result<Rows> run(std::string_view sql, const std::vector<Param>& params) {
    Result<std::unique_ptr<Lent>> conn = take();
    if (!conn.ok()) return conn.status();
    Result<Rows> rows = (**conn)->exec(sql, params);
    if (!rows.ok()) return engineError(rows.status());
    return rows;
  }

  Mutex poolMu;
  CondVar returned;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(poolMu);
  size_t open GUARDED_BY(poolMu) = 0;
  std::atomic<bool> lost{false};  // a connection was lost or could not be made since the last one made

  std::unique_ptr<GroupCommit> writer;  // set by open(), ended before the pool goes
};

PostgresPlayerStore::PostgresPlayerStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PostgresPlayerStore::~PostgresPlayerStore() = default;

Result<std::unique_ptr<PostgresPlayerStore>> PostgresPlayerStore::open(const std::string& uri,
                                                                       WallClock wallClock) {
  std::unique_ptr<PostgresPlayerStore> store(
      new PostgresPlayerStore(std::make_unique<Impl>(uri, std::move(wallClock))));
  Impl& impl = *store->impl_;
  {
    Result<std::unique_ptr<Impl::Lent>> conn = impl.take();
    if (!conn.ok()) return conn.status();
    if (Status made = createSchema(***conn); !made.ok()) return engineError(made);
  }
  impl.writer = GroupCommit::start(std::make_unique<PostgresCommitEngine>(uri), kPostgresTimeout);
  return store;
}

Result<int64_t> PostgresPlayerStore::RegisterPlayer(std::string_view username, std::string_view password) {
  const std::string hash = hashPassword(password);
  const std::string createdAt = timestampText(impl_->wallClock());
  return impl_->writer->registerPlayer(username, hash, createdAt);
}

Result<int64_t> PostgresPlayerStore::AuthenticatePlayer(std::string_view username,
                                                        std::string_view password) {
  Result<Rows> found = impl_->run(kSelectCredentials, {username});
  if (!found.ok()) return found.status();
  if (found->rows.empty()) return invalidCredentials();
  if (hashPassword(password) != found->rows[0][1].value_or("")) return invalidCredentials();
  return readInt(found->rows[0][0]);
}

Result<Position> PostgresPlayerStore::LoadPlayerState(int64_t playerID) {
  if (std::optional<Position> kept = impl_->writer->keptPosition(playerID)) return *kept;
  Result<Rows> found = impl_->run(kLoadState, {playerID});
  if (!found.ok()) return found.status();
  if (found->rows.empty()) return Position{kStartPosition.x, kStartPosition.y};
  return Position{readInt(found->rows[0][0]), readInt(found->rows[0][1])};
}

Result<std::string> PostgresPlayerStore::GetUsername(int64_t playerID) {
  Result<Rows> found = impl_->run(kSelectUsername, {playerID});
  if (!found.ok()) return found.status();
  if (found->rows.empty()) return Status::error(StatusCode::kNotFound, std::string(kErrNoRows));
  return found->rows[0][0].value_or("");
}

Status PostgresPlayerStore::SavePlayerState(int64_t playerID, int64_t x, int64_t y) {
  const SavedPosition position{playerID, x, y};
  return impl_->writer->save(std::span<const SavedPosition>(&position, 1), timestampText(impl_->wallClock()));
}

Status PostgresPlayerStore::savePlayerStates(std::span<const SavedPosition> positions) {
  if (positions.empty()) return {};
  return impl_->writer->save(positions, timestampText(impl_->wallClock()));
}

UnsavedPositions PostgresPlayerStore::flushPendingSaves(std::chrono::steady_clock::duration patience) {
  return impl_->writer->flush(patience);
}

SaveHealth PostgresPlayerStore::saveHealth() { return impl_->writer->saveHealth(); }

uint64_t PostgresPlayerStore::writeTransactions() const { return impl_->writer->transactionsCommitted(); }

Status PostgresPlayerStore::checkWritable() {
  Result<std::unique_ptr<Impl::Lent>> lent = impl_->take();
  if (!lent.ok()) return lent.status();
  Connection& conn = ***lent;
  // A read-only server (a standby, default_transaction_read_only) refuses
  // the table; rolled back, nothing of it stays.
  Status written = conn.exec("BEGIN").status();
  if (written.ok()) written = conn.exec(kWriteProbe).status();
  if (!conn.broken()) (void)conn.exec("ROLLBACK");
  return written.ok() ? written : engineError(written);
}

bool PostgresPlayerStore::stopWrites(std::chrono::steady_clock::duration patience) {
  return impl_->writer->close(patience);
}

}  // namespace fernwick::db::postgres
