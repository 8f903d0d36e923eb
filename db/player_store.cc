#include "db/player_store.h"

#include "protocol/constants.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Idle connections kept after a burst; more are closed when given back.
constexpr size_t kMaxIdleConnections = 32;

// The engine's text for a failure on db. When the file can't be opened or the
// OS reports an I/O error, the OS's own reason is appended in lower case:
// "unable to open database file: no such file or directory".
Status engineError(sqlite3* db, int rc) {
  if (db == nullptr) return Status::Error(StatusCode::kStore, sqlite3_errstr(rc));
  std::string text = sqlite3_errmsg(db);
  const int extended = sqlite3_extended_errcode(db);
  const int primary = extended & 0xff;
  const int osErrno = sqlite3_system_errno(db);
  if (osErrno != 0 && (primary == SQLITE_CANTOPEN ||
                       (primary == SQLITE_IOERR && extended != SQLITE_IOERR_NOMEM))) {
    std::string reason = std::strerror(osErrno);
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text += ": " + reason;
  }
  return Status::Error(StatusCode::kStore, std::move(text));
}

void bindOne(sqlite3_stmt* stmt, int index, int64_t value, int& rc) {
  rc = sqlite3_bind_int64(stmt, index, value);
}

// Text is bound as its exact bytes; an empty text gets a non-null pointer so
// it is stored as '' and not as NULL. The destructor argument nullptr is
// SQLITE_STATIC: the bytes outlive the step, and bindings are cleared after.
void bindOne(sqlite3_stmt* stmt, int index, std::string_view value, int& rc) {
  rc = sqlite3_bind_text64(stmt, index, value.empty() ? "" : value.data(), value.size(), nullptr,
                           SQLITE_UTF8);
}

// One run of a prepared statement, stepped once. Reading a column converts it
// to the type asked for or fails naming the column. Destroying it resets the
// statement and clears its bindings, so a cached statement starts clean.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), row_(other.row_) {}
  Statement& operator=(Statement&& other) noexcept {
    std::swap(stmt_, other.stmt_);
    row_ = other.row_;
    return *this;
  }
  ~Statement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  bool hasRow() const { return row_; }
  void setRow(bool row) { row_ = row; }

  Status readInt(int column, int64_t& out) const {
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_INTEGER:
        out = sqlite3_column_int64(stmt_, column);
        return Status();
      case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(stmt_, column);
        if (std::trunc(value) == value && value >= -9223372036854775808.0 &&
            value < 9223372036854775808.0) {
          out = static_cast<int64_t>(value);
          return Status();
        }
        return conversionError(column, fmt::format("real {} is not a 64-bit integer", value));
      }
      case SQLITE_NULL:
        return conversionError(column, "NULL is not a 64-bit integer");
      default: {
        const std::string_view text = columnBytes(column);
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
          out = value;
          return Status();
        }
        return conversionError(column, fmt::format("text \"{}\" is not a 64-bit integer", text));
      }
    }
  }

  Status readText(int column, std::string& out) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      return conversionError(column, "NULL is not text");
    }
    out = std::string(columnBytes(column));
    return Status();
  }

 private:
  std::string_view columnBytes(int column) const {
    // Text first, then its length, as the engine asks.
    const auto* bytes = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (bytes == nullptr) return {};
    return {static_cast<const char*>(bytes), static_cast<size_t>(size)};
  }

  Status conversionError(int column, std::string_view why) const {
    return Status::Error(StatusCode::kStore, fmt::format("cannot convert column index {}, name \"{}\": {}", column,
                                     sqlite3_column_name(stmt_, column), why));
  }

  sqlite3_stmt* stmt_ = nullptr;
  bool row_ = false;
};

// One engine connection with its prepared statements. Belongs to one caller
// at a time (the pool hands it out); not shared while in use.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  sqlite3* db() const { return db_; }

  // Opens path read-write (creating it) in serialized mode and applies the
  // connection settings. On failure the connection is given up.
  static Status open(const std::string& path, std::unique_ptr<Connection>& out) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    auto conn = std::make_unique<Connection>(raw);  // closes raw on every path
    if (rc != SQLITE_OK) return engineError(raw, rc);
    for (const char* setting : kConnectionSetup) {
      if (Status s = conn->exec(setting); !s.ok()) return s;
    }
    out = std::move(conn);
    return Status();
  }

  // Runs statement text without parameters (the schema, transaction control).
  Status exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Status() : engineError(db_, rc);
  }

  // Prepares sql (once per connection), binds args in order and steps once.
  template <typename... Args>
  Status query(std::string_view sql, Statement& out, const Args&... args) {
    sqlite3_stmt* stmt = nullptr;
    if (Status s = prepared(sql, stmt); !s.ok()) return s;
    Statement run(stmt);
    int rc = SQLITE_OK;
    int index = 0;
    ((rc == SQLITE_OK ? bindOne(stmt, ++index, args, rc) : void()), ...);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return engineError(db_, rc);
    run.setRow(rc == SQLITE_ROW);
    out = std::move(run);
    return Status();
  }

 private:
  Status prepared(std::string_view sql, sqlite3_stmt*& out) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
      out = it->second;
      return Status();
    }
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &out, nullptr);
    if (rc != SQLITE_OK) return engineError(db_, rc);
    statements_.emplace(sql, out);
    return Status();
  }

  sqlite3* const db_;
  // Keyed by the statement texts above, which have static storage.
  std::unordered_map<std::string_view, sqlite3_stmt*> statements_;
};

// A reader/writer lock that starves neither side: everyone passes a
// turnstile first, and a writer holds it while it waits for the readers
// inside to leave, so new readers queue behind it; once it is in, they go on.
class FairSharedLock {
 public:
  class Shared {
   public:
    explicit Shared(FairSharedLock& l) : l_(l) {
      { std::lock_guard pass(l_.turnstile_); }
      l_.rw_.lock_shared();
    }
    ~Shared() { l_.rw_.unlock_shared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    FairSharedLock& l_;
  };
  class Exclusive {
   public:
    explicit Exclusive(FairSharedLock& l) : l_(l) {
      std::lock_guard pass(l_.turnstile_);
      l_.rw_.lock();
    }
    ~Exclusive() { l_.rw_.unlock(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    FairSharedLock& l_;
  };

 private:
  std::mutex turnstile_;
  std::shared_mutex rw_;
};

}  // namespace

struct PlayerStore::Impl {
  Impl(std::string dbPath, WallClock clock) : path(std::move(dbPath)), wallClock(std::move(clock)) {}

  // Runs body on a connection of its own: an idle one, or a new one when none
  // is idle. The connection goes back to the pool afterwards, unless it was
  // left inside a transaction.
  template <typename Body>
  Status run(Body&& body) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        conn = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (conn == nullptr) {
      if (Status s = Connection::open(path, conn); !s.ok()) return s;
    }
    Status status = body(*conn);
    if (sqlite3_get_autocommit(conn->db()) != 0) {
      std::lock_guard lock(poolMutex);
      if (idle.size() < kMaxIdleConnections) idle.push_back(std::move(conn));
    }
    return status;
  }

  std::string now() const { return timestampText(wallClock()); }

  const std::string path;      // constant after construction
  const WallClock wallClock;   // constant after construction
  // Within the process, reads share the file and writes take turns, neither
  // starving the other. Under the rollback journal the
  // engine's own locking among our connections goes wrong under load: a
  // connection holding its read lock that wants to write while another
  // writer waits is a deadlock the engine breaks at once with "database is
  // locked", and readers polling past back-to-back commits can starve for the
  // whole busy timeout. Sessions would lose registrations and saves. Taken
  // before poolMutex, never after; the busy timeout still covers other
  // processes.
  FairSharedLock fileLock;
  std::mutex poolMutex;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by poolMutex
};

PlayerStore::PlayerStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlayerStore::~PlayerStore() = default;

Result<std::unique_ptr<PlayerStore>> PlayerStore::InitDB(const std::string& dbPath,
                                                         WallClock wallClock) {
  // Each pooled connection would otherwise keep its own page cache of up to
  // 2 MiB; past this the engine recycles cache pages instead of growing.
  sqlite3_soft_heap_limit64(kEngineMemoryLimit);
  std::unique_ptr<PlayerStore> store(
      new PlayerStore(std::make_unique<Impl>(dbPath, std::move(wallClock))));
  // Each CREATE runs in its own implicit transaction; the second is not run
  // when the first fails. Existing tables and their rows stay as they are.
  Status status = store->impl_->run([](Connection& c) { return c.exec(kSchema); });
  if (!status.ok()) return status;
  return std::move(store);
}

Result<int64_t> PlayerStore::RegisterPlayer(std::string_view username, std::string_view password) {
  int64_t id = 0;
  Status status = impl_->run([&](Connection& c) -> Status {
    int64_t taken = 0;
    {
      FairSharedLock::Shared share(impl_->fileLock);
      Statement stmt;
      if (Status s = c.query(kNameTaken, stmt, username); !s.ok()) return s;
      if (Status s = stmt.readInt(0, taken); !s.ok()) return s;
    }
    if (taken != 0) return Status::Error(StatusCode::kUserExists, std::string(ErrUserExists));
    const std::string hash = hashPassword(password);
    const std::string createdAt = impl_->now();
    FairSharedLock::Exclusive turn(impl_->fileLock);
    Statement insert;
    if (Status s = c.query(kInsertPlayer, insert, username, hash, createdAt); !s.ok()) return s;
    // Read on this connection right after its insert: other connections'
    // inserts never show here.
    id = sqlite3_last_insert_rowid(c.db());
    return Status();
  });
  if (!status.ok()) return status;
  return id;
}

Result<int64_t> PlayerStore::AuthenticatePlayer(std::string_view username,
                                                std::string_view password) {
  int64_t id = 0;
  FairSharedLock::Shared share(impl_->fileLock);
  Status status = impl_->run([&](Connection& c) -> Status {
    Statement stmt;
    if (Status s = c.query(kSelectCredentials, stmt, username); !s.ok()) return s;
    if (!stmt.hasRow()) return Status::Error(StatusCode::kInvalidCredentials, std::string(ErrInvalidCredentials));
    std::string storedHash;
    if (Status s = stmt.readInt(0, id); !s.ok()) return s;
    if (Status s = stmt.readText(1, storedHash); !s.ok()) return s;
    if (hashPassword(password) != storedHash) {
      return Status::Error(StatusCode::kInvalidCredentials, std::string(ErrInvalidCredentials));
    }
    return Status();
  });
  if (!status.ok()) return status;
  return id;
}

Result<Position> PlayerStore::LoadPlayerState(int64_t playerID) {
  Position position;
  FairSharedLock::Shared share(impl_->fileLock);
  Status status = impl_->run([&](Connection& c) -> Status {
    Statement stmt;
    if (Status s = c.query(kLoadState, stmt, playerID); !s.ok()) return s;
    if (!stmt.hasRow()) {
      position = Position{kStartPosition.x, kStartPosition.y};
      return Status();
    }
    if (Status s = stmt.readInt(0, position.x); !s.ok()) return s;
    return stmt.readInt(1, position.y);
  });
  if (!status.ok()) return status;
  return position;
}

Result<std::string> PlayerStore::GetUsername(int64_t playerID) {
  std::string username;
  FairSharedLock::Shared share(impl_->fileLock);
  Status status = impl_->run([&](Connection& c) -> Status {
    Statement stmt;
    if (Status s = c.query(kSelectUsername, stmt, playerID); !s.ok()) return s;
    if (!stmt.hasRow()) return Status::Error(StatusCode::kNotFound, std::string(ErrNoRows));
    return stmt.readText(0, username);
  });
  if (!status.ok()) username.clear();
  if (!status.ok()) return status;
  return std::move(username);
}

Status PlayerStore::SavePlayerState(int64_t playerID, int64_t x, int64_t y) {
  FairSharedLock::Exclusive turn(impl_->fileLock);
  return impl_->run([&](Connection& c) -> Status {
    const std::string lastSeen = impl_->now();
    Statement stmt;
    return c.query(kSaveState, stmt, playerID, x, y, lastSeen);
  });
}

Status PlayerStore::SavePlayerStates(std::span<const SavedPosition> positions) {
  if (positions.empty()) return Status();
  FairSharedLock::Exclusive turn(impl_->fileLock);
  return impl_->run([&](Connection& c) -> Status {
    if (Status s = c.exec("BEGIN IMMEDIATE"); !s.ok()) return s;
    const std::string lastSeen = impl_->now();
    Status status;
    for (const SavedPosition& p : positions) {
      Statement stmt;
      status = c.query(kSaveState, stmt, p.playerID, p.x, p.y, lastSeen);
      if (!status.ok()) break;
    }
    if (status.ok()) status = c.exec("COMMIT");
    // A failed COMMIT leaves the transaction open; undo it whole. Should even
    // that fail, the pool drops the connection rather than reuse it mid-way.
    if (!status.ok()) (void)c.exec("ROLLBACK");
    return status;
  });
}

std::string hashPassword(std::string_view password) {
  // Fetched once: EVP_sha256() would look the algorithm up on every call,
  // serializing all threads on the provider's lock. Never freed: it must
  // outlive every caller, and OpenSSL tears itself down at exit.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (sha256 == nullptr ||
      EVP_Digest(password.data(), password.size(), digest, &size, sha256, nullptr) != 1 ||
      size != 32) {
    // Without SHA-256 no password can be checked; carrying on could only let
    // the wrong people in.
    std::fputs("fernwick: SHA-256 is unavailable in OpenSSL\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

std::string timestampText(int64_t unixNanos) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t seconds = unixNanos / kNanosPerSecond;
  int64_t nanos = unixNanos % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "+00:00";
}

}  // namespace fernwick::db
