#include "db/postgres/postgres_player_store.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "db/password_hash.h"
#include "db/postgres/connection.h"
#include "db/postgres/schema.h"
#include "db/save_keeper.h"
#include "db/timestamp_text.h"
#include "protocol/constants.h"

namespace fernwick::db::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// Connections kept open at most: enough for the server's threads that call
// at once, few enough that several servers share one PostgreSQL's default of
// 100 connections.
constexpr size_t kPoolSize = 8;
// Saves of one player are written one at a time, so an older save never
// lands after a newer; players spread over this many locks.
constexpr size_t kSaveStripes = 64;

// Fixed texts with positional parameters; nothing is built from input.
constexpr std::string_view kInsertPlayer =
    "INSERT INTO players (username, password_hash, created_at) VALUES ($1, $2, $3::timestamptz) RETURNING id";
constexpr std::string_view kSelectCredentials = "SELECT id, password_hash FROM players WHERE username = $1";
constexpr std::string_view kLoadState = "SELECT x, y FROM player_states WHERE player_id = $1";
constexpr std::string_view kSelectUsername = "SELECT username FROM players WHERE id = $1";
constexpr std::string_view kUpsertState =
    "INSERT INTO player_states (player_id, x, y, last_seen) VALUES ($1, $2, $3, $4::timestamptz) "
    "ON CONFLICT (player_id) DO UPDATE SET x = excluded.x, y = excluded.y, last_seen = excluded.last_seen";
// While flushing, a kept save that failed again is retried after this
// pause rather than its back-off: short, so shutdown uses its patience, long
// enough not to spin on a server that is down.
constexpr std::chrono::milliseconds kFlushRetryPause{100};

constexpr std::string_view kWriteProbe = "CREATE TEMP TABLE fernwick_write_probe (x bigint)";

Status invalidCredentials() {
  return Status::error(StatusCode::kInvalidCredentials, std::string(ErrInvalidCredentials));
}

Status closedError() {
  return Status::error(StatusCode::kStore, "the store is closed: the server is stopping");
}

// The engine's primary message as clients and the log see it: without
// libpq's severity prefix and without its DETAIL, HINT and context lines.
Status engineError(const Status& failure) {
  std::string text = failure.message();
  for (const std::string_view prefix : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  }
  if (const size_t end = text.find('\n'); end != std::string::npos) text.erase(end);
  return Status::error(failure.code(), std::move(text));
}

int64_t readInt(const std::optional<std::string>& value) { return value ? std::stoll(*value) : 0; }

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
      }
      ++open;
    }
    // Connected outside the lock: a server that is down holds up this call
    // alone, for the connect timeout at most.
    Result<std::unique_ptr<Connection>> conn = Connection::open(uri);
    if (!conn.ok()) {
      giveBack(nullptr);
      return engineError(conn.status());
    }
    hurryKept();
    return std::make_unique<Lent>(*this, std::move(conn).value());
  }

  // The server took a new connection: saves kept while it was away are
  // written now, not after a back-off that grew through the outage.
  void hurryKept() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (keeper.size() == 0) return;
    keeper.hurry(Clock::now());
    changed.notifyAll();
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

  // Writes positions in one transaction (a single statement needs none).
  // Group commit will gather the writes of many callers here.
  Status writePositions(std::span<const SavedPosition> positions, const std::string& lastSeen) {
    Result<std::unique_ptr<Lent>> lent = take();
    if (!lent.ok()) return lent.status();
    Connection& conn = ***lent;
    const bool many = positions.size() > 1;
    Status written;
    if (many) written = conn.exec("BEGIN").status();
    for (size_t i = 0; written.ok() && i < positions.size(); ++i) {
      const SavedPosition& p = positions[i];
      written = conn.exec(kUpsertState, {p.playerID, p.x, p.y, std::string_view(lastSeen)}).status();
    }
    if (many && written.ok()) written = conn.exec("COMMIT").status();
    if (many && !written.ok() && !conn.broken()) (void)conn.exec("ROLLBACK");
    return written.ok() ? written : engineError(written);
  }

  // The stripes of the players in positions, each once, in ascending order.
  static std::vector<size_t> stripesOf(std::span<const SavedPosition> positions) {
    std::vector<size_t> stripes;
    for (const SavedPosition& p : positions)
      stripes.push_back(static_cast<uint64_t>(p.playerID) % kSaveStripes);
    std::sort(stripes.begin(), stripes.end());
    stripes.erase(std::unique(stripes.begin(), stripes.end()), stripes.end());
    return stripes;
  }

  // A save handed in by a caller: numbered, written under its players'
  // stripes, kept for retrying when it fails.
  Status save(std::span<const SavedPosition> positions) {
    const std::string lastSeen = timestampText(wallClock());
    uint64_t seq = 0;
    {
      MutexLock lock(mu);
      if (closing) return closedError();
      seq = ++lastSeq;
      for (const SavedPosition& p : positions) {
        newest[p.playerID] = seq;
        keeper.supersede(p.playerID, seq);
      }
      ++writing;
    }
    Status written;
    {
      std::vector<std::unique_lock<std::mutex>> held;
      for (const size_t stripe : stripesOf(positions)) held.emplace_back(stripeMu[stripe]);
      written = writePositions(positions, lastSeen);
    }
    MutexLock lock(mu);
    --writing;
    if (written.ok()) {
      failingSince.reset();
    } else {
      // A newer save of a player, handed in since, has the last word.
      for (const SavedPosition& p : positions) {
        if (newest[p.playerID] != seq) continue;
        keeper.keep(SaveKeeper::Kept{.position = p, .lastSeen = lastSeen, .seq = seq}, Clock::now());
      }
      noteFailure(written);
    }
    changed.notifyAll();
    return written;
  }

  void noteFailure(const Status& error) REQUIRES(mu) {
    lastSaveError = error;
    if (!failingSince) failingSince = Clock::now();
    if (flushing) keeper.hurry(Clock::now() + kFlushRetryPause);
  }

  // Writes the kept saves that fell due again, in one transaction, leaving
  // out any player with a newer save handed in meanwhile (it landed, is on
  // its way, or is kept in its place).
  void retry(std::vector<SaveKeeper::Kept> due) {
    std::vector<SavedPosition> positions;
    for (const SaveKeeper::Kept& kept : due) positions.push_back(kept.position);
    std::vector<std::unique_lock<std::mutex>> held;
    for (const size_t stripe : stripesOf(positions)) held.emplace_back(stripeMu[stripe]);
    std::vector<SaveKeeper::Kept> current;
    {
      MutexLock lock(mu);
      for (SaveKeeper::Kept& kept : due) {
        if (newest[kept.position.playerID] == kept.seq) current.push_back(std::move(kept));
      }
    }
    std::vector<Status> outcomes;
    if (!current.empty()) outcomes = writeKept(current);
    held.clear();
    MutexLock lock(mu);
    retrying -= due.size();
    for (const SavedPosition& p : positions) inRetry.erase(p.playerID);
    for (size_t i = 0; i < current.size(); ++i) {
      if (outcomes[i].ok()) {
        failingSince.reset();
      } else {
        if (newest[current[i].position.playerID] == current[i].seq)
          keeper.keep(std::move(current[i]), Clock::now());
        noteFailure(outcomes[i]);
      }
    }
    changed.notifyAll();
  }

  // Writes kept saves in one transaction, a savepoint each, so that one the
  // engine refuses (a trigger, an account deleted meanwhile) fails alone and
  // never holds the others back. Each keeps the moment of its own save. The
  // outcome of each; all fail alike when the transaction does.
  std::vector<Status> writeKept(const std::vector<SaveKeeper::Kept>& kept) {
    std::vector<Status> outcomes(kept.size());
    const auto failAll = [&outcomes](const Status& failure) {
      for (Status& outcome : outcomes) outcome = failure;
      return outcomes;
    };
    Result<std::unique_ptr<Lent>> lent = take();
    if (!lent.ok()) return failAll(lent.status());
    Connection& conn = ***lent;
    Status whole = conn.exec("BEGIN").status();
    for (size_t i = 0; whole.ok() && i < kept.size(); ++i) {
      const SavedPosition& p = kept[i].position;
      whole = conn.exec("SAVEPOINT kept_save").status();
      if (!whole.ok()) break;
      Status one =
          conn.exec(kUpsertState, {p.playerID, p.x, p.y, std::string_view(kept[i].lastSeen)}).status();
      if (one.ok()) {
        whole = conn.exec("RELEASE SAVEPOINT kept_save").status();
      } else if (conn.broken()) {
        whole = one;
      } else {
        outcomes[i] = engineError(one);
        whole = conn.exec("ROLLBACK TO SAVEPOINT kept_save").status();
      }
    }
    if (whole.ok()) whole = conn.exec("COMMIT").status();
    if (whole.ok()) return outcomes;
    if (!conn.broken()) (void)conn.exec("ROLLBACK");
    return failAll(engineError(whole));
  }

  // The retrier's loop: kept saves written again as they fall due, until
  // the store closes.
  void retryKept() {
    while (true) {
      std::vector<SaveKeeper::Kept> due;
      {
        MutexLock lock(mu);
        while (true) {
          if (closing) return;
          const std::optional<Clock::time_point> next = keeper.nextDue();
          if (next && Clock::now() >= *next) break;
          if (next) {
            changed.waitUntil(lock, *next);
          } else {
            changed.wait(lock);
          }
        }
        due = keeper.take(Clock::now());
        retrying += due.size();
        for (const SaveKeeper::Kept& kept : due) inRetry[kept.position.playerID] = kept;
      }
      retry(std::move(due));
    }
  }

  Result<int64_t> insertPlayer(std::string_view username, const std::string& hash,
                               const std::string& createdAt);

  size_t unsaved() const REQUIRES(mu) { return keeper.size() + retrying; }

  Mutex poolMu;
  CondVar returned;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(poolMu);
  size_t open GUARDED_BY(poolMu) = 0;

  std::array<std::mutex, kSaveStripes> stripeMu;  // taken before mu and poolMu

  Mutex mu;
  CondVar changed;  // a save landed or failed, one was kept, or closing
  SaveKeeper keeper GUARDED_BY(mu);
  std::unordered_map<int64_t, uint64_t> newest GUARDED_BY(mu);  // the seq of each player's newest save
  uint64_t lastSeq GUARDED_BY(mu) = 0;
  size_t writing GUARDED_BY(mu) = 0;   // registrations and saves of callers in flight
  size_t retrying GUARDED_BY(mu) = 0;  // kept saves taken out for a retry
  // The same, by player, until the retry's outcome is known: a login
  // meanwhile must not read the older row it is replacing.
  std::unordered_map<int64_t, SaveKeeper::Kept> inRetry GUARDED_BY(mu);
  std::optional<Clock::time_point> failingSince GUARDED_BY(mu);
  Status lastSaveError GUARDED_BY(mu);
  bool flushing GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;
  std::thread retrier;
};

PostgresPlayerStore::PostgresPlayerStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PostgresPlayerStore::~PostgresPlayerStore() {
  {
    MutexLock lock(impl_->mu);
    impl_->closing = true;
    impl_->changed.notifyAll();
  }
  if (impl_->retrier.joinable()) impl_->retrier.join();
}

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
  impl.retrier = std::thread([&impl] { impl.retryKept(); });
  return store;
}

Result<int64_t> PostgresPlayerStore::RegisterPlayer(std::string_view username, std::string_view password) {
  const std::string hash = hashPassword(password);
  const std::string createdAt = timestampText(impl_->wallClock());
  {
    MutexLock lock(impl_->mu);
    if (impl_->closing) return closedError();
    ++impl_->writing;
  }
  Result<int64_t> id = impl_->insertPlayer(username, hash, createdAt);
  MutexLock lock(impl_->mu);
  --impl_->writing;
  impl_->changed.notifyAll();
  return id;
}

Result<int64_t> PostgresPlayerStore::Impl::insertPlayer(std::string_view username, const std::string& hash,
                                                        const std::string& createdAt) {
  // Group commit will gather registrations that arrive together into one
  // transaction; each is its own for now.
  Result<std::unique_ptr<Lent>> conn = take();
  if (!conn.ok()) return conn.status();
  Result<Rows> inserted =
      (**conn)->exec(kInsertPlayer, {username, std::string_view(hash), std::string_view(createdAt)});
  if (!inserted.ok()) {
    if ((**conn)->lastSqlState() == kUniqueViolation) {
      return Status::error(StatusCode::kUserExists, std::string(ErrUserExists));
    }
    return engineError(inserted.status());
  }
  return readInt(inserted->rows.at(0).at(0));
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
  {
    MutexLock lock(impl_->mu);
    if (std::optional<Position> kept = impl_->keeper.position(playerID)) return *kept;
    // A kept save out for its retry still is, unless a newer save has been
    // handed in since: the row may not hold it yet.
    if (auto it = impl_->inRetry.find(playerID); it != impl_->inRetry.end()) {
      auto newest = impl_->newest.find(playerID);
      if (newest != impl_->newest.end() && newest->second == it->second.seq)
        return Position{it->second.position.x, it->second.position.y};
    }
  }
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
  return impl_->save(std::span<const SavedPosition>(&position, 1));
}

Status PostgresPlayerStore::savePlayerStates(std::span<const SavedPosition> positions) {
  if (positions.empty()) return {};
  return impl_->save(positions);
}

UnsavedPositions PostgresPlayerStore::flushPendingSaves(std::chrono::steady_clock::duration patience) {
  Impl& impl = *impl_;
  MutexLock lock(impl.mu);
  const Clock::time_point deadline = Clock::now() + patience;
  impl.flushing = true;
  impl.keeper.hurry(Clock::now());
  impl.changed.notifyAll();
  while (impl.unsaved() > 0 && !impl.closing && Clock::now() < deadline)
    impl.changed.waitUntil(lock, deadline);
  impl.flushing = false;
  const size_t unsaved = impl.unsaved();
  return UnsavedPositions{unsaved, unsaved > 0 ? impl.lastSaveError : Status()};
}

SaveHealth PostgresPlayerStore::saveHealth() {
  MutexLock lock(impl_->mu);
  SaveHealth health;
  health.kept = impl_->unsaved();
  health.failing = impl_->failingSince.has_value();
  if (impl_->failingSince) health.failingFor = Clock::now() - *impl_->failingSince;
  health.lastError = impl_->lastSaveError;
  return health;
}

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
  Impl& impl = *impl_;
  bool settled = false;
  {
    MutexLock lock(impl.mu);
    const Clock::time_point deadline = Clock::now() + patience;
    impl.closing = true;
    impl.changed.notifyAll();
    while ((impl.writing > 0 || impl.retrying > 0) && Clock::now() < deadline) {
      impl.changed.waitUntil(lock, deadline);
    }
    settled = impl.writing == 0 && impl.retrying == 0;
  }
  if (settled && impl.retrier.joinable()) impl.retrier.join();
  return settled;
}

}  // namespace fernwick::db::postgres
