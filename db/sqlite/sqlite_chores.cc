/*
 * Lists, looks up, changes and copies the player accounts of one SQLite file, opening it anew on
 * each call. listPlayers and findPlayer only open a connection and read, while resetPassword and
 * deletePlayer go through offline(), which holds the file exclusively, begins a transaction, runs
 * the change handed to it and then commits or rolls back. readWholeStore takes the same exclusive
 * hold but only reads. Failures come back as a Status that names the file.
 */
#include "db/sqlite/sqlite_chores.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "db/password_hash.h"
#include "db/sqlite/connection_pool.h"
#include "db/sqlite/store_lock.h"
#include "protocol/constants.h"

namespace fernwick::db {

namespace {

// The fourth column is 1 for a player with a saved position and 0 when the LEFT JOIN found none;
// s.x and s.y are NULL in the second case.
constexpr std::string_view kListPlayers =
    "SELECT p.id, p.username, p.created_at, s.player_id IS NOT NULL, s.x, s.y "
    "FROM players p LEFT JOIN player_states s ON s.player_id = p.id ORDER BY p.id";
constexpr std::string_view kFindPlayer = "SELECT id FROM players WHERE username = ?";
constexpr std::string_view kSetPassword = "UPDATE players SET password_hash = ? WHERE id = ?";
constexpr std::string_view kDeleteState = "DELETE FROM player_states WHERE player_id = ?";
constexpr std::string_view kDeletePlayer = "DELETE FROM players WHERE id = ?";
constexpr std::string_view kReadAccounts =
    "SELECT id, username, password_hash, created_at FROM players ORDER BY id";
constexpr std::string_view kReadPositions =
    "SELECT player_id, x, y, last_seen FROM player_states ORDER BY player_id";
// The engine's own record for an AUTOINCREMENT table: the largest id given out so far, kept even
// after that row is deleted.
constexpr std::string_view kHighestId = "SELECT seq FROM sqlite_sequence WHERE name = 'players'";
// Takes the write lock at the start, so a change that cannot have it fails here and not between
// its lookup and its write.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kBeginRead = "BEGIN";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

Status inFile(const std::string& dbPath, const Status& status) {
  return Status::error(status.code(), fmt::format("{}: {}", dbPath, status.message()));
}

Result<std::unique_ptr<SqliteConnection>> openExisting(const std::string& dbPath) {
  // The engine would create a missing file; a chore never does.
  struct stat st {};
  if (::stat(dbPath.c_str(), &st) != 0) return noStore(dbPath);
  Result<std::unique_ptr<SqliteConnection>> conn = SqliteConnection::open(dbPath);
  if (!conn.ok()) return inFile(dbPath, conn.status());
  return conn;
}

// query() hands back a statement already stepped once, so hasRow() tells at once whether the name
// exists. Usernames are unique, so one row is enough. The statement ends with this call, before
// the caller runs its write.
Result<int64_t> lookUp(SqliteConnection& conn, const std::string& dbPath, std::string_view name) {
  Result<Statement> found = conn.query(kFindPlayer, name);
  if (!found.ok()) return inFile(dbPath, found.status());
  if (!found->hasRow()) {
    return Status::error(StatusCode::kNotFound,
                         fmt::format("no player named {} in {}", shownName(name), dbPath));
  }
  return found->readInt(0);
}

// The file held exclusively, and a connection on it that is closed before
// the lock goes (db/store_lock.h): members end in reverse order.
struct Held {
  StoreLock lock;
  std::unique_ptr<SqliteConnection> conn;
};

// The lock comes before the connection, so none is opened on a file that a server holds. When
// openExisting() fails, the local lock is destroyed on return and the file is free again.
Result<Held> holdExclusive(const std::string& dbPath) {
  Result<std::optional<StoreLock>> lock = StoreLock::tryExclusive(dbPath);
  if (!lock.ok())
    return lock.code() == StatusCode::kNotFound ? noStore(dbPath) : inFile(dbPath, lock.status());
  if (!lock->has_value()) return inUse(dbPath);
  Result<std::unique_ptr<SqliteConnection>> conn = openExisting(dbPath);
  if (!conn.ok()) return conn.status();
  return Held{std::move(**lock), std::move(conn).value()};
}

// Runs change on the file held exclusively, in one transaction of its own.
template <typename Change>
Status offline(const std::string& dbPath, Change change) {
  Result<Held> held = holdExclusive(dbPath);
  if (!held.ok()) return held.status();
  SqliteConnection& c = *held->conn;
  if (Status s = c.exec(kBegin); !s.ok()) return inFile(dbPath, s);
  // The change must leave beginning and ending the transaction to this function. Its error becomes
  // the result: an unknown name gives kNotFound, COMMIT is skipped and the ROLLBACK below ends the
  // transaction.
  Status status = change(c);
  if (status.ok()) {
    if (Status s = c.exec(kCommit); !s.ok()) status = inFile(dbPath, s);
  }
  // Still open after a failed change or a failed COMMIT. The engine can also have rolled back by
  // itself on an error, hence the check. The result is dropped so that status keeps the first
  // failure.
  if (c.inTransaction()) (void)c.exec(kRollback);
  return status;
}

// Reads every row of query into rows, one read(statement) a row.
template <typename Row, typename Read>
Status readAll(SqliteConnection& c, std::string_view query, std::vector<Row>& rows, Read read) {
  Result<Statement> run = c.query(query);
  if (!run.ok()) return run.status();
  // The first row is there after query(), so it is read before step() is called, and an empty
  // result skips the loop. After a failure the rows read so far stay in rows; the caller must not
  // use them as a full list.
  for (; run->hasRow();) {
    Result<Row> row = read(*run);
    if (!row.ok()) return row.status();
    rows.push_back(std::move(row).value());
    if (Status s = run->step(); !s.ok()) return s;
  }
  return Status();
}

// Column numbers follow kReadAccounts. The first failure in column order is returned, and values
// are moved out only once all four are known to be good.
Result<CopiedAccount> readAccount(const Statement& row) {
  Result<int64_t> id = row.readInt(0);
  Result<std::string> name = row.readText(1);
  Result<std::string> hash = row.readText(2);
  Result<std::string> created = row.readText(3);
  for (const Status* s : {&id.status(), &name.status(), &hash.status(), &created.status()}) {
    if (!s->ok()) return *s;
  }
  return CopiedAccount{*id, std::move(name).value(), std::move(hash).value(), std::move(created).value()};
}

Result<CopiedPosition> readPosition(const Statement& row) {
  Result<int64_t> id = row.readInt(0);
  Result<int64_t> x = row.readInt(1);
  Result<int64_t> y = row.readInt(2);
  Result<std::string> lastSeen = row.readText(3);
  for (const Status* s : {&id.status(), &x.status(), &y.status(), &lastSeen.status()}) {
    if (!s->ok()) return *s;
  }
  return CopiedPosition{*id, *x, *y, std::move(lastSeen).value()};
}

Status readContents(SqliteConnection& c, StoreContents& contents) {
  if (Status s = readAll(c, kReadAccounts, contents.accounts, readAccount); !s.ok()) return s;
  if (Status s = readAll(c, kReadPositions, contents.positions, readPosition); !s.ok()) return s;
  Result<Statement> highest = c.query(kHighestId);
  if (!highest.ok()) return highest.status();
  // There is no row until a first player has been inserted; highestId then keeps its initial
  // value.
  if (highest->hasRow()) {
    Result<int64_t> seq = highest->readInt(0);
    if (!seq.ok()) return seq.status();
    contents.highestId = *seq;
  }
  // Accounts are sorted by id, so back() has the largest. With accounts 1, 2 and 5 and a sequence
  // of 7, highestId becomes 7, which still counts the deleted ids.
  if (!contents.accounts.empty())
    contents.highestId = std::max(contents.highestId, contents.accounts.back().id);
  return Status();
}

}  // namespace

Result<StoreContents> readWholeStore(const std::string& dbPath) {
  Result<Held> held = holdExclusive(dbPath);
  if (!held.ok()) return held.status();
  SqliteConnection& c = *held->conn;
  // One read transaction: the positions belong to the accounts read.
  if (Status s = c.exec(kBeginRead); !s.ok()) return inFile(dbPath, s);
  StoreContents contents;
  // The statements end inside readContents(), so none is still reading at the ROLLBACK, which has
  // no writes to undo and just ends the transaction.
  Status read = readContents(c, contents);
  (void)c.exec(kRollback);
  if (!read.ok()) return inFile(dbPath, read);
  return contents;
}

Status noStore(const std::string& dbPath) {
  return Status::error(StatusCode::kNotFound, fmt::format("no store at {}: no such file", dbPath));
}

Status inUse(const std::string& dbPath) {
  return Status::error(
      StatusCode::kIo,
      fmt::format("{} is in use by a running server (or another fernwick-admin); stop it first", dbPath));
}

Result<std::vector<PlayerRow>> SqliteChores::listPlayers() {
  const std::string& dbPath = dbPath_;
  Result<std::unique_ptr<SqliteConnection>> conn = openExisting(dbPath);
  if (!conn.ok()) return conn.status();
  // One statement is one read transaction: a consistent list beside a
  // running server, which waits for it no longer than it takes to read.
  Result<Statement> rows = (*conn)->query(kListPlayers);
  if (!rows.ok()) return inFile(dbPath, rows.status());
  std::vector<PlayerRow> players;
  for (; rows->hasRow();) {
    PlayerRow row;
    Result<int64_t> id = rows->readInt(0);
    Result<std::string> name = rows->readText(1);
    Result<std::string> created = rows->readText(2);
    Result<int64_t> saved = rows->readInt(3);
    for (const Status* s : {&id.status(), &name.status(), &created.status(), &saved.status()}) {
      if (!s->ok()) return inFile(dbPath, *s);
    }
    row.id = *id;
    row.name = std::move(name).value();
    row.createdAt = std::move(created).value();
    row.saved = *saved != 0;
    // The same position LoadPlayerState gives a player without a saved row.
    row.x = kStartPosition.x;
    row.y = kStartPosition.y;
    // Without a saved row x and y are NULL, which readInt() refuses, so reading them regardless
    // would fail the whole list.
    if (row.saved) {
      Result<int64_t> x = rows->readInt(4);
      Result<int64_t> y = rows->readInt(5);
      if (!x.ok()) return inFile(dbPath, x.status());
      if (!y.ok()) return inFile(dbPath, y.status());
      row.x = *x;
      row.y = *y;
    }
    players.push_back(std::move(row));
    if (Status s = rows->step(); !s.ok()) return inFile(dbPath, s);
  }
  return players;
}

// Takes no StoreLock, so it can answer beside a running server. The id may be outdated by the time
// it is used; the changes below look the name up again inside their own transaction.
Result<int64_t> SqliteChores::findPlayer(std::string_view name) {
  const std::string& dbPath = dbPath_;
  Result<std::unique_ptr<SqliteConnection>> conn = openExisting(dbPath);
  if (!conn.ok()) return conn.status();
  return lookUp(**conn, dbPath, name);
}

Status SqliteChores::resetPassword(std::string_view name, std::string_view password) {
  const std::string& dbPath = dbPath_;
  // Hashed before the file is held, which keeps the exclusive hold short.
  const std::string hash = hashPassword(password);
  return offline(dbPath, [&](SqliteConnection& c) -> Status {
    // An unknown name has to be caught here: the UPDATE alone would succeed while changing no row.
    Result<int64_t> id = lookUp(c, dbPath, name);
    if (!id.ok()) return id.status();
    if (Result<Statement> set = c.query(kSetPassword, hash, *id); !set.ok())
      return inFile(dbPath, set.status());
    return Status();
  });
}

Status SqliteChores::deletePlayer(std::string_view name) {
  const std::string& dbPath = dbPath_;
  return offline(dbPath, [&](SqliteConnection& c) -> Status {
    Result<int64_t> id = lookUp(c, dbPath, name);
    if (!id.ok()) return id.status();
    // The state goes first because it references the player: with foreign keys enforced, the
    // engine refuses to delete a player a state still points to. A player without a state is no
    // error, as a DELETE matching no row succeeds.
    for (std::string_view sql : {kDeleteState, kDeletePlayer}) {
      if (Result<Statement> gone = c.query(sql, *id); !gone.ok()) return inFile(dbPath, gone.status());
    }
    return Status();
  });
}

}  // namespace fernwick::db
