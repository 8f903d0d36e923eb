#include "db/sqlite/group_commit.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

}  // namespace

void GroupCommit::Completion::finish(Result<int64_t> result) {
  MutexLock lock(mu_);
  status_ = result.status();
  if (result.ok()) id_ = *result;
  done_ = true;
  // Notified under the lock: the waiter owns this object and may destroy it
  // as soon as it sees done_.
  cv_.notifyOne();
}

Result<int64_t> GroupCommit::Completion::wait() {
  MutexLock lock(mu_);
  while (!done_) cv_.wait(lock);
  if (!status_.ok()) return status_;
  return id_;
}

GroupCommit::GroupCommit(std::string path, FairSharedLock& fileLock, std::unique_ptr<SqliteConnection> conn)
    : path_(std::move(path)), fileLock_(fileLock), conn_(std::move(conn)) {
  adopt(*conn_);
}

void GroupCommit::adopt(SqliteConnection& conn) {
  conn.setBusyHandler(&GroupCommit::onBusy, this);
  // A transaction whose pages outgrow the cache would otherwise write them
  // to the file before its commit, and that locks readers out of the file
  // from then on. Kept in memory instead (a batch is at most
  // kMaxBatchWrites rows), readers are locked out only while it commits.
  // Nothing in the file changes.
  (void)conn.exec("PRAGMA cache_spill = OFF");
}

Result<std::unique_ptr<GroupCommit>> GroupCommit::start(const std::string& path, FairSharedLock& fileLock) {
  Result<std::unique_ptr<SqliteConnection>> conn = SqliteConnection::open(path);
  if (!conn.ok()) return conn.status();
  std::unique_ptr<GroupCommit> writer(new GroupCommit(path, fileLock, std::move(conn).value()));
  writer->thread_ = std::thread([w = writer.get()] {
    pthread_setname_np(pthread_self(), "fw-store-writer");
    w->run();
  });
  return writer;
}

GroupCommit::~GroupCommit() {
  if (!thread_.joinable()) return;  // close() saw it end
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.notifyAll();
  }
  thread_.join();
}

Result<int64_t> GroupCommit::registerPlayer(std::string_view username, std::string_view passwordHash,
                                            std::string_view createdAt) {
  Write write;
  write.kind = Write::Kind::kRegistration;
  write.username = username;
  write.passwordHash = passwordHash;
  write.timestamp = createdAt;
  return submit(write);
}

Status GroupCommit::save(std::span<const SavedPosition> positions, std::string_view lastSeen) {
  if (positions.empty()) return Status();
  Write write;
  write.kind = Write::Kind::kSave;
  write.positions = positions;
  write.timestamp = lastSeen;
  return submit(write).status();
}

Result<int64_t> GroupCommit::submit(Write& write) {
  Completion completion;
  write.completion = &completion;
  {
    MutexLock lock(mu_);
    if (closing_) return Status::error(StatusCode::kStore, "the store is closed: the server is stopping");
    write.deadline = Clock::now() + kBusyTimeout;
    if (write.kind == Write::Kind::kSave) write.seq = ++lastSeq_;
    queue_.push_back(&write);
    wake_.notifyOne();
  }
  return completion.wait();
}

std::optional<Position> GroupCommit::keptPosition(int64_t playerID) {
  MutexLock lock(mu_);
  if (std::optional<Position> kept = keeper_.position(playerID)) return kept;
  auto retried = retriedPositions_.find(playerID);
  if (retried != retriedPositions_.end()) return retried->second;
  return std::nullopt;
}

UnsavedPositions GroupCommit::flush(Clock::duration patience) {
  MutexLock lock(mu_);
  const Clock::time_point deadline = Clock::now() + patience;
  flushing_ = true;
  flushDeadline_ = deadline;
  keeper_.hurry(Clock::now());
  wake_.notifyAll();
  while (unsavedPlayers() > 0 && Clock::now() < deadline) idle_.waitUntil(lock, deadline);
  // Retries in flight give up at the deadline: their outcome, a moment
  // later, is the freshest word on why positions are not saved.
  const Clock::time_point grace = deadline + kFlushRetryPause;
  while (attempting_ && unsavedPlayers() > 0 && Clock::now() < grace) idle_.waitUntil(lock, grace);
  flushing_ = false;
  const size_t unsaved = unsavedPlayers();
  return UnsavedPositions{unsaved, unsaved > 0 ? lastSaveError_ : Status()};
}

SaveHealth GroupCommit::saveHealth() {
  MutexLock lock(mu_);
  SaveHealth health;
  health.kept = keeper_.size() + retriesInFlight_;
  health.failing = failingSince_.has_value();
  if (failingSince_) health.failingFor = Clock::now() - *failingSince_;
  health.lastError = lastSaveError_;
  return health;
}

bool GroupCommit::close(Clock::duration patience) {
  {
    MutexLock lock(mu_);
    closing_ = true;
    wake_.notifyAll();
    const Clock::time_point deadline = Clock::now() + patience;
    while (!ended_) {
      if (!idle_.waitUntil(lock, deadline)) break;
    }
    if (!ended_) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

size_t GroupCommit::unsavedPlayers() const {
  std::unordered_set<int64_t> players(inFlight_.begin(), inFlight_.end());
  for (const Write* write : queue_) {
    for (const SavedPosition& p : write->positions) players.insert(p.playerID);
  }
  size_t kept = 0;
  for (const int64_t id : players) kept += keeper_.contains(id) ? 1 : 0;
  return players.size() + keeper_.size() - kept;
}

void GroupCommit::run() {
  MutexLock turn(turn_);
  for (;;) {
    {
      MutexLock lock(mu_);
      for (;;) {
        if (!queue_.empty()) break;
        if (stopping_ || closing_) {
          ended_ = true;
          idle_.notifyAll();
          return;
        }
        const std::optional<Clock::time_point> due = keeper_.nextDue();
        if (due && *due <= Clock::now()) break;
        if (due) {
          wake_.waitUntil(lock, *due);
        } else {
          wake_.wait(lock);
        }
      }
      attempting_ = true;
    }
    attempt();
    MutexLock lock(mu_);
    attempting_ = false;
    idle_.notifyAll();
  }
}

// One transaction: take the write lock (waiting for other processes while
// any write still has time), take everything queued by then, run each write
// in its own savepoint, commit. Readers are kept out only for the commit,
// which is the one moment the engine locks them out of the file anyway.
void GroupCommit::attempt() {
  std::vector<SaveKeeper::Kept> retries = takeDueRetries();
  retrying_ = !retries.empty();
  // Retries stand in for callers when they go back to the keeper; they point
  // into retries, which must not move from here on.
  std::vector<Write> retryWrites;
  if (Abort abort = begin()) {
    failBegun(retries, retryWrites, abort);
    return;
  }
  std::vector<Write*> batch = takeBatch(retries);
  runTransaction(ordered(batch, retries, retryWrites));
}

std::vector<SaveKeeper::Kept> GroupCommit::takeDueRetries() {
  MutexLock lock(mu_);
  const Clock::time_point start = Clock::now();
  // Closing, kept saves stay kept: the process ends without them.
  std::vector<SaveKeeper::Kept> retries = closing_ ? std::vector<SaveKeeper::Kept>() : keeper_.take(start);
  retryDeadline_ = start + kBusyTimeout;
  if (flushing_) retryDeadline_ = std::min(retryDeadline_, flushDeadline_);
  for (const SaveKeeper::Kept& kept : retries) {
    inFlight_.push_back(kept.position.playerID);
    retriedPositions_[kept.position.playerID] = Position{kept.position.x, kept.position.y};
  }
  retriesInFlight_ += retries.size();
  return retries;
}

GroupCommit::Write GroupCommit::retryWrite(const SaveKeeper::Kept& kept) {
  Write write;
  write.kind = Write::Kind::kSave;
  write.positions = std::span<const SavedPosition>(&kept.position, 1);
  write.timestamp = kept.lastSeen;
  write.seq = kept.seq;
  write.retried = &kept;
  return write;
}

GroupCommit::Abort GroupCommit::begin() {
  if (conn_ == nullptr) {
    Result<std::unique_ptr<SqliteConnection>> reopened = SqliteConnection::open(path_);
    if (!reopened.ok()) return Abort{reopened.status(), false};
    conn_ = std::move(reopened).value();
    adopt(*conn_);
  }
  phase_ = Phase::kBegin;
  Abort abort = abortFrom(conn_->query(kBegin).status());
  phase_ = Phase::kIdle;
  return abort;
}

void GroupCommit::failBegun(const std::vector<SaveKeeper::Kept>& retries, std::vector<Write>& retryWrites,
                            const Abort& abort) {
  // Nothing was taken from the queue. A lock that did not come fails only
  // the writes whose wait is over (the busy handler did that); any other
  // failure fails everything queued, since each would meet it, and so does
  // a lock that did not come while closing, when nothing waits for one.
  for (const SaveKeeper::Kept& kept : retries) retryWrites.push_back(retryWrite(kept));
  std::vector<Write*> failed;
  for (Write& w : retryWrites) failed.push_back(&w);
  if (!abort.busy || closing_) {
    MutexLock lock(mu_);
    failed.insert(failed.end(), queue_.begin(), queue_.end());
    queue_.clear();
  }
  finishAborted(failed, abort);
  if (abort.busy) {
    // The engine may report a lock without waiting; never spin on it.
    std::this_thread::sleep_for(kBusyPauses.front());
  }
}

std::vector<GroupCommit::Write*> GroupCommit::takeBatch(std::vector<SaveKeeper::Kept>& retries) {
  MutexLock lock(mu_);
  const size_t n = std::min(queue_.size(), kMaxBatchWrites);
  std::vector<Write*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  for (const Write* write : batch) {
    for (const SavedPosition& p : write->positions) {
      keeper_.supersede(p.playerID, write->seq);
      inFlight_.push_back(p.playerID);
    }
  }
  // Kept saves that fell due meanwhile ride along. Not the others: one
  // that ends every transaction it is in must not take each batch down.
  std::vector<SaveKeeper::Kept> more =
      closing_ ? std::vector<SaveKeeper::Kept>() : keeper_.take(Clock::now());
  for (const SaveKeeper::Kept& kept : more) {
    inFlight_.push_back(kept.position.playerID);
    retriedPositions_[kept.position.playerID] = Position{kept.position.x, kept.position.y};
  }
  for (const Write* write : batch) {
    for (const SavedPosition& p : write->positions) retriedPositions_.erase(p.playerID);
  }
  retriesInFlight_ += more.size();
  retries.insert(retries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return batch;
}

std::vector<GroupCommit::Write*> GroupCommit::ordered(const std::vector<Write*>& batch,
                                                      const std::vector<SaveKeeper::Kept>& retries,
                                                      std::vector<Write>& retryWrites) {
  // A retry whose player has a newer save in this batch is superseded by it.
  std::unordered_map<int64_t, uint64_t> newest;
  for (const Write* write : batch) {
    for (const SavedPosition& p : write->positions) newest[p.playerID] = write->seq;
  }
  retryWrites.reserve(retries.size());
  for (const SaveKeeper::Kept& kept : retries) {
    auto it = newest.find(kept.position.playerID);
    if (it == newest.end() || it->second < kept.seq) retryWrites.push_back(retryWrite(kept));
  }
  std::vector<Write*> writes;
  writes.reserve(retryWrites.size() + batch.size());
  transactionDeadline_ = Clock::time_point::max();
  for (Write& w : retryWrites) {
    w.deadline = retryDeadline_;
    writes.push_back(&w);
  }
  writes.insert(writes.end(), batch.begin(), batch.end());
  for (const Write* w : writes) transactionDeadline_ = std::min(transactionDeadline_, w->deadline);
  return writes;
}

void GroupCommit::runTransaction(const std::vector<Write*>& writes) {
  Abort abort;
  phase_ = Phase::kTransaction;
  std::vector<Outcome> outcomes;
  outcomes.reserve(writes.size());
  for (const Write* w : writes) {
    outcomes.push_back(runOne(*w, abort));
    if (abort) break;
  }
  if (!abort) {
    WriterLock commitTurn(fileLock_);
    abort = abortFrom(commit());
  }
  phase_ = Phase::kIdle;
  if (abort) {
    rollback();
    finishAborted(writes, abort);
  } else {
    finishCommitted(writes, outcomes);
  }
}

GroupCommit::Outcome GroupCommit::runOne(const Write& write, Abort& abort) {
  SqliteConnection& c = *conn_;
  if ((abort = abortFrom(c.query(kSavepoint).status()))) return {};
  Outcome outcome;
  outcome.status =
      write.kind == Write::Kind::kRegistration ? insertPlayer(write, outcome.id) : writePositions(write);
  if (!outcome.status.ok()) {
    // The engine may have ended the whole transaction (a full disk, an I/O
    // error), or found the file locked (its cache spilled): then no write in
    // it stands. Anything else is this write's own failure.
    const bool busy = (c.lastErrorCode() & 0xff) == SQLITE_BUSY;
    if (busy) {
      abort = Abort{lockedError(), true};
      return outcome;
    }
    if (!c.inTransaction()) {
      abort = Abort{outcome.status, false, &write};
      return outcome;
    }
    if ((abort = abortFrom(c.query(kRollbackTo).status()))) return outcome;
  }
  abort = abortFrom(c.query(kRelease).status());
  return outcome;
}

Status GroupCommit::insertPlayer(const Write& write, int64_t& id) {
  SqliteConnection& c = *conn_;
  {
    Result<Statement> taken = c.query(kNameTaken, write.username);
    if (!taken.ok()) return taken.status();
    Result<int64_t> exists = taken->readInt(0);
    if (!exists.ok()) return exists.status();
    if (*exists != 0) return userExists();
  }
  Result<Statement> inserted = c.query(kInsertPlayer, write.username, write.passwordHash, write.timestamp);
  if (!inserted.ok()) {
    // The writer holds the file's write lock from the check to the insert, so
    // no one else can slip the name in between; should the index refuse it
    // all the same, the name is taken, and that is what the caller is told.
    if (c.lastErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return userExists();
    return inserted.status();
  }
  // Read on this connection right after its insert.
  id = c.lastInsertId();
  return Status();
}

Status GroupCommit::writePositions(const Write& write) {
  for (const SavedPosition& p : write.positions) {
    Result<Statement> saved = conn_->query(kSaveState, p.playerID, p.x, p.y, write.timestamp);
    if (!saved.ok()) return saved.status();
  }
  return Status();
}

Status GroupCommit::commit() { return conn_->query(kCommit).status(); }

void GroupCommit::rollback() {
  if (conn_ == nullptr || !conn_->inTransaction()) return;
  (void)conn_->query(kRollback);
  // A connection stuck inside a transaction is of no more use: the next
  // attempt opens a new one.
  if (conn_->inTransaction()) conn_.reset();
}

GroupCommit::Abort GroupCommit::abortFrom(Status status) {
  if (status.ok()) return Abort{};
  const bool busy = conn_ != nullptr && (conn_->lastErrorCode() & 0xff) == SQLITE_BUSY;
  return Abort{busy ? lockedError() : std::move(status), busy};
}

void GroupCommit::finishCommitted(const std::vector<Write*>& writes, std::vector<Outcome>& outcomes) {
  Deliveries done;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < writes.size(); ++i) {
      Write& write = *writes[i];
      Outcome& outcome = outcomes[i];
      if (!outcome.status.ok()) {
        fail(write, outcome.status, now, done);
      } else {
        if (write.kind == Write::Kind::kSave) failingSince_.reset();
        if (write.completion != nullptr) done.emplace_back(write.completion, outcome.id);
      }
    }
    inFlight_.clear();
    retriesInFlight_ = 0;
    retriedPositions_.clear();
  }
  deliver(done);
}

void GroupCommit::finishAborted(const std::vector<Write*>& writes, const Abort& abort) {
  Deliveries done;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = Clock::now();
    // When one write's failure ended the transaction, that write fails alone
    // and the others go again. When the lock did not come, those still
    // within their wait go again. They go back to the head of the queue in
    // their order.
    std::vector<Write*> again;
    for (Write* write : writes) {
      const bool innocent = abort.culprit != nullptr && write != abort.culprit;
      const bool waiting = abort.busy && now < write->deadline && !closing_;
      if (write->completion != nullptr && (innocent || waiting)) {
        again.push_back(write);
      } else {
        fail(*write, abort.status, now, done);
      }
    }
    queue_.insert(queue_.begin(), again.begin(), again.end());
    inFlight_.clear();
    retriesInFlight_ = 0;
    retriedPositions_.clear();
  }
  deliver(done);
}

void GroupCommit::fail(Write& write, const Status& error, Clock::time_point now, Deliveries& done) {
  if (write.kind == Write::Kind::kSave) keepFailed(write, error, now);
  if (write.completion != nullptr) done.emplace_back(write.completion, error);
}

void GroupCommit::deliver(Deliveries& done) {
  // The writes are the callers' again from here: nothing of them is touched.
  for (auto& [completion, result] : done) completion->finish(std::move(result));
}

void GroupCommit::keepFailed(const Write& write, const Status& error, Clock::time_point now) {
  for (const SavedPosition& p : write.positions) {
    SaveKeeper::Kept kept;
    kept.position = p;
    kept.lastSeen = std::string(write.timestamp);
    kept.seq = write.seq;
    if (write.retried != nullptr) kept.backoff = write.retried->backoff;
    keeper_.keep(std::move(kept), now);
  }
  lastSaveError_ = error;
  if (!failingSince_) failingSince_ = now;
  if (flushing_) keeper_.hurry(now + kFlushRetryPause);
}

int GroupCommit::onBusy(void* self, int attempt) {
  return static_cast<GroupCommit*>(self)->keepWaiting(attempt);
}

// Called by the engine, on the writer thread, each time it finds the file
// locked by another process. Before the transaction has begun nothing is
// taken from the queue yet, so each queued write fails on its own deadline
// while the others wait on; once it has begun the writes in it share the
// earliest deadline among them, and those with time left are tried again.
int GroupCommit::keepWaiting(int attempt) {
  turn_.assertHeld();
  if (closing_) return 0;
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> until;
  if (phase_ == Phase::kBegin) {
    Deliveries done;
    {
      MutexLock lock(mu_);
      expireQueued(now, done);
      for (const Write* write : queue_) {
        if (!until || write->deadline < *until) until = write->deadline;
      }
      if (retrying_ && now < retryDeadline_ && (!until || retryDeadline_ < *until)) until = retryDeadline_;
    }
    deliver(done);
  } else if (now < transactionDeadline_) {
    until = transactionDeadline_;
  }
  if (!until) return 0;
  const auto pause = kBusyPauses[std::min<size_t>(static_cast<size_t>(attempt), kBusyPauses.size() - 1)];
  std::this_thread::sleep_for(std::min<Clock::duration>(pause, *until - now));
  return 1;
}

void GroupCommit::expireQueued(Clock::time_point now, Deliveries& done) {
  auto expired = std::stable_partition(queue_.begin(), queue_.end(),
                                       [&](const Write* write) { return now < write->deadline; });
  for (auto it = expired; it != queue_.end(); ++it) fail(**it, lockedError(), now, done);
  queue_.erase(expired, queue_.end());
}

}  // namespace fernwick::db
