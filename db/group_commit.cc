#include "db/group_commit.h"

#include <pthread.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fernwick::db {

namespace {

using namespace std::chrono_literals;
// An engine may report a lock without waiting for it; never spin on one.
constexpr auto kBusyRetryPause = 1ms;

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

GroupCommit::GroupCommit(std::unique_ptr<CommitEngine> engine, Clock::duration lockWait)
    : lockWait_(lockWait), engine_(std::move(engine)) {}

std::unique_ptr<GroupCommit> GroupCommit::start(std::unique_ptr<CommitEngine> engine,
                                                Clock::duration lockWait) {
  CommitEngine& e = *engine;
  std::unique_ptr<GroupCommit> writer(new GroupCommit(std::move(engine), lockWait));
  e.attach(*writer);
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
    write.deadline = Clock::now() + lockWait_;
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

void GroupCommit::retryKeptNow() {
  MutexLock lock(mu_);
  if (keeper_.size() == 0) return;
  keeper_.hurry(Clock::now());
  wake_.notifyAll();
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

// One transaction: begin it (waiting for a lock held elsewhere while any
// write still has time), take everything queued by then, run each write in
// its own savepoint, commit.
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
  retryDeadline_ = start + lockWait_;
  if (flushing_) retryDeadline_ = std::min(retryDeadline_, flushDeadline_);
  noteRetriesOut(retries);
  return retries;
}

void GroupCommit::noteRetriesOut(const std::vector<SaveKeeper::Kept>& retries) {
  for (const SaveKeeper::Kept& kept : retries) {
    inFlight_.push_back(kept.position.playerID);
    retriedPositions_[kept.position.playerID] = Position{kept.position.x, kept.position.y};
  }
  retriesInFlight_ += retries.size();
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
  phase_ = Phase::kBegin;
  Abort abort = abortFrom(engine_->begin());
  phase_ = Phase::kIdle;
  return abort;
}

void GroupCommit::failBegun(const std::vector<SaveKeeper::Kept>& retries, std::vector<Write>& retryWrites,
                            const Abort& abort) {
  // Nothing was taken from the queue. A lock that did not come fails only
  // the writes whose wait is over (lockWaitUntil did that); any other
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
  if (abort.busy) std::this_thread::sleep_for(kBusyRetryPause);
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
  noteRetriesOut(more);
  // A newer save of the player in this batch is what it now stands for.
  for (const Write* write : batch) {
    for (const SavedPosition& p : write->positions) retriedPositions_.erase(p.playerID);
  }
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
  engine_->setDeadline(transactionDeadline_);
  std::vector<Outcome> outcomes;
  outcomes.reserve(writes.size());
  for (const Write* w : writes) {
    outcomes.push_back(runOne(*w, abort));
    if (abort) break;
  }
  if (!abort) abort = abortFrom(engine_->commit());
  phase_ = Phase::kIdle;
  if (abort) {
    engine_->rollback();
    finishAborted(writes, abort);
  } else {
    committed_.fetch_add(1, std::memory_order_relaxed);
    finishCommitted(writes, outcomes);
  }
}

GroupCommit::Outcome GroupCommit::runOne(const Write& write, Abort& abort) {
  CommitEngine& e = *engine_;
  if ((abort = abortFrom(e.savepoint()))) return {};
  Outcome outcome;
  if (write.kind == Write::Kind::kRegistration) {
    Result<int64_t> id = e.insertPlayer(write.username, write.passwordHash, write.timestamp);
    outcome.status = id.status();
    if (id.ok()) outcome.id = *id;
  } else {
    outcome.status = writePositions(write, outcome);
  }
  if (!outcome.status.ok()) {
    // The engine may have ended the whole transaction (a full disk, an I/O
    // error, a lost connection), or found a lock held elsewhere: then no
    // write in it stands. Anything else is this write's own failure.
    switch (e.lastFault()) {
      case CommitEngine::Fault::kBusy: abort = Abort{e.lockedError(), true}; return outcome;
      case CommitEngine::Fault::kTransaction: abort = Abort{outcome.status, false, &write}; return outcome;
      case CommitEngine::Fault::kConnection: abort = Abort{outcome.status}; return outcome;
      case CommitEngine::Fault::kWrite:
      case CommitEngine::Fault::kNoAccount: break;
    }
    if ((abort = abortFrom(e.rollbackToSavepoint()))) return outcome;
  }
  abort = abortFrom(e.releaseSavepoint());
  return outcome;
}

Status GroupCommit::writePositions(const Write& write, Outcome& outcome) {
  for (const SavedPosition& p : write.positions) {
    if (Status saved = engine_->savePosition(p, write.timestamp); !saved.ok()) {
      if (engine_->lastFault() == CommitEngine::Fault::kNoAccount) outcome.noAccount = p.playerID;
      return saved;
    }
  }
  return Status();
}

GroupCommit::Abort GroupCommit::abortFrom(Status status) {
  if (status.ok()) return Abort{};
  const bool busy = engine_->lastFault() == CommitEngine::Fault::kBusy;
  return Abort{busy ? engine_->lockedError() : std::move(status), busy};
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
        fail(write, outcome.status, now, done, outcome.noAccount);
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

void GroupCommit::fail(Write& write, const Status& error, Clock::time_point now, Deliveries& done,
                       std::optional<int64_t> noAccount) {
  if (write.kind == Write::Kind::kSave) keepFailed(write, error, now, noAccount);
  if (write.completion != nullptr) done.emplace_back(write.completion, error);
}

void GroupCommit::deliver(Deliveries& done) {
  // The writes are the callers' again from here: nothing of them is touched.
  for (auto& [completion, result] : done) completion->finish(std::move(result));
}

void GroupCommit::keepFailed(const Write& write, const Status& error, Clock::time_point now,
                             std::optional<int64_t> noAccount) {
  for (const SavedPosition& p : write.positions) {
    // Retried, it would fail for ever; the others of its write still land.
    if (p.playerID == noAccount) continue;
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

// Before the transaction has begun nothing is taken from the queue yet, so
// each queued write fails on its own deadline while the others wait on; once
// it has begun the writes in it share the earliest deadline among them, and
// those with time left are tried again.
std::optional<GroupCommit::Clock::time_point> GroupCommit::lockWaitUntil() {
  turn_.assertHeld();
  if (closing_) return std::nullopt;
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
  return until;
}

void GroupCommit::expireQueued(Clock::time_point now, Deliveries& done) {
  auto expired = std::stable_partition(queue_.begin(), queue_.end(),
                                       [&](const Write* write) { return now < write->deadline; });
  for (auto it = expired; it != queue_.end(); ++it) fail(**it, engine_->lockedError(), now, done);
  queue_.erase(expired, queue_.end());
}

}  // namespace fernwick::db
