// The store's one writer, whatever the engine. Registrations and saves handed
// in by any number of threads are gathered while a commit is in flight and
// committed together, in one transaction on the writer's own connection, each
// write in a savepoint of its own so that one that fails fails alone. Every
// caller blocks until its own write is durable, or has failed, and gets its
// own result. A save that fails is kept and retried with back-off
// (save_keeper.h). The engine (a CommitEngine) runs the statements.
//
// Every method is safe from any thread; the writer thread belongs to the
// object, and so does the engine, which only the writer thread calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "db/position.h"
#include "db/save_keeper.h"

namespace fernwick::db {

// At most this many writes go in one transaction; the rest go in the next.
inline constexpr size_t kMaxBatchWrites = 4096;
// While flushing, kept saves that failed again are retried after this pause.
inline constexpr std::chrono::milliseconds kFlushRetryPause{100};

class GroupCommit;

// The statements of one engine, on the writer's own connection. Called by the
// writer thread alone, so an engine needs no lock of its own. Each call that
// fails returns the engine's text; lastFault() then says what became of the
// transaction.
class CommitEngine {
 public:
  // What a failed call left of the transaction it was in.
  enum class Fault {
    kWrite,        // this write failed; rolled back to its savepoint, the rest goes on
    kBusy,         // a lock held elsewhere did not come in time: the transaction is lost
    kTransaction,  // the engine ended the transaction over this write
    kConnection,   // the connection is gone, and the transaction with it
    // A save whose player has no account any more (deleted while online):
    // it failed like kWrite and always will, so it is not kept for retrying.
    kNoAccount,
  };

  using Clock = std::chrono::steady_clock;

  virtual ~CommitEngine() = default;

  // Called once, before the writer starts: an engine that waits for locks
  // itself asks the writer how long it may (GroupCommit::lockWaitUntil).
  virtual void attach(GroupCommit& writer) { (void)writer; }

  // Begins a transaction, opening the connection again first if it was lost.
  virtual Status begin() = 0;
  // When the writes of the transaction begun last are to be done by: the
  // earliest deadline among them. An engine whose server waits for a lock
  // on its own bounds that wait by it.
  virtual void setDeadline(Clock::time_point deadline) { (void)deadline; }
  virtual Status savepoint() = 0;
  virtual Status releaseSavepoint() = 0;
  virtual Status rollbackToSavepoint() = 0;
  // Inserts the account: its id, or kUserExists with ErrUserExists for a
  // name that is taken.
  virtual Result<int64_t> insertPlayer(std::string_view username, std::string_view passwordHash,
                                       std::string_view createdAt) = 0;
  // Creates or replaces the player's row.
  virtual Status savePosition(const SavedPosition& position, std::string_view lastSeen) = 0;
  virtual Status commit() = 0;
  // Ends a transaction that did not commit; a connection that cannot is
  // dropped, and the next begin() opens another.
  virtual void rollback() = 0;
  virtual Fault lastFault() const = 0;
  // What a write is told when its wait for a lock ran out.
  virtual Status lockedError() const = 0;
};

class GroupCommit {
 public:
  using Clock = std::chrono::steady_clock;

  // lockWait: how long a write may wait for a lock held elsewhere, counted
  // from the moment it was handed in.
  static std::unique_ptr<GroupCommit> start(std::unique_ptr<CommitEngine> engine, Clock::duration lockWait);
  // Writes what was handed in, then stops the writer. Saves still kept for
  // retrying are dropped: flush() first to write them.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Inserts the account unless the name is taken: the new id; kUserExists
  // with ErrUserExists for a taken name; kStore with the engine's text.
  Result<int64_t> registerPlayer(std::string_view username, std::string_view passwordHash,
                                 std::string_view createdAt) EXCLUDES(mu_);
  // Creates or replaces the row of every position, all in one savepoint: all
  // or none. When that fails the error is returned and every position is kept
  // and retried until it lands, unless a newer save of its player comes first.
  Status save(std::span<const SavedPosition> positions, std::string_view lastSeen) EXCLUDES(mu_);
  // The position of the player's kept save, the newest the store was given.
  std::optional<Position> keptPosition(int64_t playerID) EXCLUDES(mu_);
  // Retries every kept save at once, without waiting out its back-off: the
  // engine says the store is back (a connection made again after it was
  // lost), so what was kept meanwhile lands now rather than seconds later.
  void retryKeptNow() EXCLUDES(mu_);
  // Retries every kept save without back-off until each has landed or
  // patience has run out; then tells what is still not in the store.
  UnsavedPositions flush(Clock::duration patience) EXCLUDES(mu_);
  // Saves kept for retrying, and how long saves have been failing.
  SaveHealth saveHealth() EXCLUDES(mu_);
  // Transactions committed so far: far fewer than writes when they arrive
  // together.
  uint64_t transactionsCommitted() const { return committed_.load(std::memory_order_relaxed); }
  // The end of the process: from now on writes handed in fail at once, and
  // no write waits for another process's lock any more. The writer ends
  // the transaction it is in (committed or rolled back), writes or fails
  // what is queued, and ends, so that no transaction is left open in the
  // store when the process exits. True once it has ended; false when
  // patience ran out first (a statement its disk holds up).
  bool close(Clock::duration patience) EXCLUDES(mu_);

  // For the engine, on the writer thread, while a lock it needs is held
  // elsewhere: until when to keep waiting for it, or nothing to give up now.
  // Before the transaction has begun each queued write waits until its own
  // deadline, and those past it fail here; inside one, the writes share the
  // earliest deadline among them.
  std::optional<Clock::time_point> lockWaitUntil() EXCLUDES(mu_);

 private:
  // One caller's wait for its write. Its lock is a leaf, taken last.
  class Completion {
   public:
    void finish(Result<int64_t> result) EXCLUDES(mu_);
    Result<int64_t> wait() EXCLUDES(mu_);

   private:
    Mutex mu_;
    CondVar cv_;
    bool done_ GUARDED_BY(mu_) = false;
    Status status_ GUARDED_BY(mu_);
    int64_t id_ GUARDED_BY(mu_) = 0;
  };

  // A write handed in, or a kept save being retried. The views point into the
  // caller's arguments (it waits meanwhile) or into the retried save.
  struct Write {
    enum class Kind { kRegistration, kSave };
    Kind kind = Kind::kSave;
    std::string_view username, passwordHash;
    std::span<const SavedPosition> positions;
    std::string_view timestamp;        // created_at or last_seen
    uint64_t seq = 0;                  // saves: handed in after every lower seq
    Clock::time_point deadline;        // when it stops waiting for a lock held elsewhere
    Completion* completion = nullptr;  // null for a retry
    const SaveKeeper::Kept* retried = nullptr;
  };

  // How one write went inside the transaction.
  struct Outcome {
    Status status;
    int64_t id = 0;
    std::optional<int64_t> noAccount;  // the player of a save that can never land
  };

  // Why a transaction as a whole did not commit: busy when a lock held
  // elsewhere did not come in time; culprit when one write's failure ended it.
  struct Abort {
    Status status;
    bool busy = false;
    const Write* culprit = nullptr;
    explicit operator bool() const { return !status.ok(); }
  };

  enum class Phase { kIdle, kBegin, kTransaction };

  GroupCommit(std::unique_ptr<CommitEngine> engine, Clock::duration lockWait);

  Result<int64_t> submit(Write& write) EXCLUDES(mu_);
  void run() EXCLUDES(mu_, turn_);
  void attempt() REQUIRES(turn_) EXCLUDES(mu_);
  // The pieces of one attempt, in their order. Kept saves due now, in flight
  // from here on, with the deadline of their retry.
  std::vector<SaveKeeper::Kept> takeDueRetries() REQUIRES(turn_) EXCLUDES(mu_);
  // Kept saves taken out of the keeper for a retry: in flight, and still
  // what a load of their player returns until the outcome is known.
  void noteRetriesOut(const std::vector<SaveKeeper::Kept>& retries) REQUIRES(mu_);
  static Write retryWrite(const SaveKeeper::Kept& kept);
  Abort begin() REQUIRES(turn_);
  // Fails what a BEGIN that did not happen fails: retries and, unless a
  // lock was merely busy, everything queued.
  void failBegun(const std::vector<SaveKeeper::Kept>& retries, std::vector<Write>& retryWrites,
                 const Abort& abort) REQUIRES(turn_) EXCLUDES(mu_);
  // Up to kMaxBatchWrites queued writes, and the kept saves due meanwhile
  // added to retries.
  std::vector<Write*> takeBatch(std::vector<SaveKeeper::Kept>& retries) REQUIRES(turn_) EXCLUDES(mu_);
  // The retries not superseded by the batch (made into retryWrites), then
  // the batch; sets the transaction's deadline.
  std::vector<Write*> ordered(const std::vector<Write*>& batch, const std::vector<SaveKeeper::Kept>& retries,
                              std::vector<Write>& retryWrites) REQUIRES(turn_);
  // Every write in its savepoint, then the commit, and the callers told.
  void runTransaction(const std::vector<Write*>& writes) REQUIRES(turn_) EXCLUDES(mu_);
  Outcome runOne(const Write& write, Abort& abort) REQUIRES(turn_);
  Status writePositions(const Write& write, Outcome& outcome) REQUIRES(turn_);
  // The abort a failed call outside a write's own statement makes.
  Abort abortFrom(Status status) REQUIRES(turn_);
  // Results for callers, handed over once mu_ is let go: a caller that wakes
  // must not find the writer still holding the lock it needs next.
  using Deliveries = std::vector<std::pair<Completion*, Result<int64_t>>>;
  static void deliver(Deliveries& done);

  // Completes writes, keeping the positions of saves that failed.
  void finishCommitted(const std::vector<Write*>& writes, std::vector<Outcome>& outcomes) EXCLUDES(mu_);
  void finishAborted(const std::vector<Write*>& writes, const Abort& abort) EXCLUDES(mu_);
  // A failed save is kept for retrying, but for the position of a player
  // whose account is gone (noAccount).
  void fail(Write& write, const Status& error, Clock::time_point now, Deliveries& done,
            std::optional<int64_t> noAccount = std::nullopt) REQUIRES(mu_);
  void keepFailed(const Write& write, const Status& error, Clock::time_point now,
                  std::optional<int64_t> noAccount) REQUIRES(mu_);
  void expireQueued(Clock::time_point now, Deliveries& done) REQUIRES(mu_, turn_);

  size_t unsavedPlayers() const REQUIRES(mu_);

  const Clock::duration lockWait_;  // constant after construction

  // Held by the writer thread for its whole life and by nothing else: what
  // it guards is the writer thread's alone.
  Mutex turn_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<CommitEngine> engine_ GUARDED_BY(turn_);
  Phase phase_ GUARDED_BY(turn_) = Phase::kIdle;
  bool retrying_ GUARDED_BY(turn_) = false;  // kept saves wait for the lock too
  Clock::time_point retryDeadline_ GUARDED_BY(turn_);
  Clock::time_point transactionDeadline_ GUARDED_BY(turn_);

  // What callers hand in and what the writer keeps. Never held across a
  // statement, only around the queue and the keeper.
  Mutex mu_;
  CondVar wake_;  // the writer: a write was handed in, a flush began, or stop
  CondVar idle_;  // flush(): an attempt has ended
  std::deque<Write*> queue_ GUARDED_BY(mu_);
  SaveKeeper keeper_ GUARDED_BY(mu_);
  std::vector<int64_t> inFlight_ GUARDED_BY(mu_);  // players whose saves are being written
  size_t retriesInFlight_ GUARDED_BY(mu_) = 0;     // kept saves among them, out of keeper_ meanwhile
  // Their positions by player: each player's own until the outcome is known
  // (the store may not hold them yet), unless this transaction carries a
  // newer save of the player.
  std::unordered_map<int64_t, Position> retriedPositions_ GUARDED_BY(mu_);
  Status lastSaveError_ GUARDED_BY(mu_);  // why the last save that failed did
  // The first save failure since a save last landed; none while they land.
  std::optional<Clock::time_point> failingSince_ GUARDED_BY(mu_);
  uint64_t lastSeq_ GUARDED_BY(mu_) = 0;
  bool attempting_ GUARDED_BY(mu_) = false;  // the writer is inside attempt()
  bool flushing_ GUARDED_BY(mu_) = false;
  Clock::time_point flushDeadline_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;  // the writer has left run()
  // Set under mu_, read also by lockWaitUntil before it takes mu_.
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> committed_{0};

  std::thread thread_;
};

}  // namespace fernwick::db
