#include "db/sqlite/group_commit.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>

#include "db/sqlite/connection_pool.h"
#include "db/sqlite/engine_error.h"
#include "db/store_errors.h"

namespace fernwick::db {

namespace {

// Fixed texts with positional parameters; nothing is ever built from input.
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kSavepoint = "SAVEPOINT write";
constexpr std::string_view kRelease = "RELEASE write";
constexpr std::string_view kRollbackTo = "ROLLBACK TO write";
constexpr std::string_view kNameTaken = "SELECT EXISTS(SELECT 1 FROM players WHERE username = ?)";
constexpr std::string_view kInsertPlayer =
    "INSERT INTO players (username, password_hash, created_at) VALUES (?, ?, ?)";
constexpr std::string_view kSaveState =
    "INSERT OR REPLACE INTO player_states ( player_id, x, y, last_seen ) VALUES (?, ?, ?, ?)";

// The pauses of the engine's own busy timeout, so the writer polls a locked
// file no more eagerly than any other connection does.
using namespace std::chrono_literals;
constexpr std::array<std::chrono::milliseconds, 12> kBusyPauses = {1ms,  2ms,  5ms,  10ms, 15ms, 20ms,
                                                                   25ms, 25ms, 25ms, 50ms, 50ms, 100ms};

Status userExists() { return Status::error(StatusCode::kUserExists, std::string(ErrUserExists)); }

class SqliteCommitEngine final : public CommitEngine {
 public:
  SqliteCommitEngine(std::string path, FairSharedLock& fileLock, std::unique_ptr<SqliteConnection> conn)
      : path_(std::move(path)), fileLock_(fileLock), conn_(std::move(conn)) {}

  void attach(GroupCommit& writer) override {
    writer_ = &writer;
    adopt(*conn_);
  }

  Status begin() override {
    if (conn_ == nullptr) {
      Result<std::unique_ptr<SqliteConnection>> reopened = SqliteConnection::open(path_);
      if (!reopened.ok()) {
        fault_ = Fault::kConnection;
        return reopened.status();
      }
      conn_ = std::move(reopened).value();
      adopt(*conn_);
    }
    return run(kBegin);
  }
  Status savepoint() override { return run(kSavepoint); }
  Status releaseSavepoint() override { return run(kRelease); }
  Status rollbackToSavepoint() override { return run(kRollbackTo); }

  Result<int64_t> insertPlayer(std::string_view username, std::string_view passwordHash,
                               std::string_view createdAt) override {
    SqliteConnection& c = *conn_;
    {
      Result<Statement> taken = c.query(kNameTaken, username);
      if (!taken.ok()) return failed(taken.status());
      Result<int64_t> exists = taken->readInt(0);
      if (!exists.ok()) return failed(exists.status());
      if (*exists != 0) return written(userExists());
    }
    Result<Statement> inserted = c.query(kInsertPlayer, username, passwordHash, createdAt);
    if (!inserted.ok()) {
      // The writer holds the file's write lock from the check to the insert, so
      // no one else can slip the name in between; should the index refuse it
      // all the same, the name is taken, and that is what the caller is told.
      if (c.lastErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return written(userExists());
      return failed(inserted.status());
    }
    // Read on this connection right after its insert.
    return c.lastInsertId();
  }

  Status savePosition(const SavedPosition& p, std::string_view lastSeen) override {
    Result<Statement> saved = conn_->query(kSaveState, p.playerID, p.x, p.y, lastSeen);
    return saved.ok() ? Status() : failed(saved.status());
  }

  // Readers are kept out only for the commit, which is the one moment the
  // engine locks them out of the file anyway.
  Status commit() override {
    WriterLock commitTurn(fileLock_);
    return run(kCommit);
  }

  void rollback() override {
    if (conn_ == nullptr || !conn_->inTransaction()) return;
    (void)conn_->query(kRollback);
    // A connection stuck inside a transaction is of no more use: the next
    // attempt opens a new one.
    if (conn_->inTransaction()) conn_.reset();
  }

  Fault lastFault() const override { return fault_; }
  Status lockedError() const override { return db::lockedError(); }

 private:
  // Sets the writer's own handling of locks and cache on its connection.
  void adopt(SqliteConnection& conn) {
    conn.setBusyHandler(&SqliteCommitEngine::onBusy, this);
    // A transaction whose pages outgrow the cache would otherwise write them
    // to the file before its commit, and that locks readers out of the file
    // from then on. Kept in memory instead (a batch is at most
    // kMaxBatchWrites rows), readers are locked out only while it commits.
    // Nothing in the file changes.
    (void)conn.exec("PRAGMA cache_spill = OFF");
  }

  Status run(std::string_view sql) {
    Status status = conn_->query(sql).status();
    return status.ok() ? status : failed(std::move(status));
  }

  // A write's own refusal: the transaction goes on.
  Status written(Status status) {
    fault_ = Fault::kWrite;
    return status;
  }

  // The engine may have ended the whole transaction (a full disk, an I/O
  // error), or found the file locked (its cache spilled): then no write in
  // it stands. Anything else is the statement's own failure.
  Status failed(Status status) {
    if ((conn_->lastErrorCode() & 0xff) == SQLITE_BUSY) {
      fault_ = Fault::kBusy;
    } else if (!conn_->inTransaction()) {
      fault_ = Fault::kTransaction;
    } else {
      fault_ = Fault::kWrite;
    }
    return status;
  }

  // The engine's busy handler on the writer's connection, called on the
  // writer thread each time it finds the file locked by another process.
  static int onBusy(void* self, int attempt) {
    return static_cast<SqliteCommitEngine*>(self)->keepWaiting(attempt);
  }
  int keepWaiting(int attempt) {
    const std::optional<GroupCommit::Clock::time_point> until = writer_->lockWaitUntil();
    if (!until) return 0;
    const auto pause = kBusyPauses[std::min<size_t>(static_cast<size_t>(attempt), kBusyPauses.size() - 1)];
    std::this_thread::sleep_for(
        std::min<GroupCommit::Clock::duration>(pause, *until - GroupCommit::Clock::now()));
    return 1;
  }

  const std::string path_;
  FairSharedLock& fileLock_;
  std::unique_ptr<SqliteConnection> conn_;
  GroupCommit* writer_ = nullptr;
  Fault fault_ = Fault::kWrite;
};

}  // namespace

Result<std::unique_ptr<GroupCommit>> startSqliteWriter(const std::string& path, FairSharedLock& fileLock) {
  Result<std::unique_ptr<SqliteConnection>> conn = SqliteConnection::open(path);
  if (!conn.ok()) return conn.status();
  return GroupCommit::start(std::make_unique<SqliteCommitEngine>(path, fileLock, std::move(conn).value()),
                            kBusyTimeout);
}

}  // namespace fernwick::db
