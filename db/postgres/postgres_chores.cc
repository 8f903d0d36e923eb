/*
 * Lists, finds, re-passwords and deletes players in a PostgreSQL store, and fills such a store
 * with rows taken from another one. Every entry point opens its own connection, which closes when
 * the call returns, so no state is shared between calls beyond the two strings the class holds.
 * Calls that change rows pass a lambda to inTransaction, which commits only when the lambda
 * returns ok; a name is turned into an id under a row lock before anything is done to it. Engine
 * failures come back as a Status prefixed with the store's display name.
 */
#include "db/postgres/postgres_chores.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "db/password_hash.h"
#include "db/postgres/connection.h"
#include "db/postgres/schema.h"
#include "db/timestamp_text.h"
#include "protocol/constants.h"

namespace fernwick::db::postgres {

namespace {

// Fixed texts with positional parameters; nothing is built from input. The
// moment of registration goes out as microseconds since the epoch, shown in
// the same text as the SQLite store's.
constexpr std::string_view kListPlayers =
    "SELECT p.id, p.username, (extract(epoch FROM p.created_at) * 1000000)::bigint, s.player_id IS NOT NULL, "
    "s.x, s.y FROM players p LEFT JOIN player_states s ON s.player_id = p.id ORDER BY p.id";
constexpr std::string_view kFindPlayer = "SELECT id FROM players WHERE username = $1";
// The row lock lasts until the transaction ends, so this text is of use only between BEGIN and
// COMMIT. It keeps the account from being deleted or changed elsewhere between the lookup and the
// statements that use its id.
constexpr std::string_view kLockPlayer = "SELECT id FROM players WHERE username = $1 FOR UPDATE";
constexpr std::string_view kSetPassword = "UPDATE players SET password_hash = $1 WHERE id = $2";
constexpr std::string_view kDeleteState = "DELETE FROM player_states WHERE player_id = $1";
constexpr std::string_view kDeletePlayer = "DELETE FROM players WHERE id = $1";

// Servers may read meanwhile; none registers or saves until the copy is in
// or gone, so no id is handed out under it and the count stays true.
constexpr std::string_view kHoldWriters = "LOCK TABLE players, player_states IN SHARE ROW EXCLUSIVE MODE";
constexpr std::string_view kCountAccounts = "SELECT count(*) FROM players";
// The id is given explicitly, so the sequence does not advance by itself; kMoveSequence has to
// follow these inserts.
constexpr std::string_view kCopyAccount =
    "INSERT INTO players (id, username, password_hash, created_at) VALUES ($1, $2, $3, $4::timestamptz)";
// Without an ON CONFLICT clause, a position already held for that player fails the copy instead of
// being overwritten.
constexpr std::string_view kCopyPosition =
    "INSERT INTO player_states (player_id, x, y, last_seen) VALUES ($1, $2, $3, $4::timestamptz)";
// Never moved back: past the highest id copied, the highest the target
// already holds and whatever the sequence had given.
constexpr std::string_view kMoveSequence =
    "SELECT setval(seq, GREATEST($1, COALESCE(pg_sequence_last_value(seq::regclass), 0), "
    "(SELECT COALESCE(max(id), 0) FROM players))) FROM pg_get_serial_sequence('players', 'id') AS seq";

// The engine's primary message, without libpq's severity prefix and the
// DETAIL and HINT lines: one line after the store's name.
std::string engineText(const Status& failure) { return primaryMessage(failure.message()); }

Status inStore(const std::string& shown, const Status& failure) {
  return Status::error(failure.code(), fmt::format("{}: {}", shown, engineText(failure)));
}

Result<std::unique_ptr<Connection>> connect(const std::string& uri, const std::string& shown) {
  Result<std::unique_ptr<Connection>> conn = Connection::open(uri);
  if (!conn.ok()) return inStore(shown, conn.status());
  return conn;
}

// SQL NULL reads as 0, so a caller to whom NULL matters must test for it first. std::stoll throws
// on text that is not a number: pass integer columns only.
int64_t number(const std::optional<std::string>& value) { return value ? std::stoll(*value) : 0; }

// sql must take the name as $1 and return the id as its first column. No row becomes kNotFound,
// distinct from an engine failure, which keeps its own code.
Result<int64_t> lookUp(Connection& conn, const std::string& shown, std::string_view sql,
                       std::string_view name) {
  Result<Rows> found = conn.exec(sql, {name});
  if (!found.ok()) return inStore(shown, found.status());
  if (found->rows.empty()) {
    return Status::error(StatusCode::kNotFound,
                         fmt::format("no player named {} in {}", shownName(name), shown));
  }
  return number(found->rows[0][0]);
}

// Runs change in one transaction; rolled back unless it and the commit succeed.
template <typename Change>
Status inTransaction(Connection& conn, const std::string& shown, Change change) {
  // change must return the failure of any statement it runs: PostgreSQL answers COMMIT in a failed
  // transaction with a rollback and no error, which would pass for success here.
  if (Result<Rows> begun = conn.exec("BEGIN"); !begun.ok()) return inStore(shown, begun.status());
  Status status = change();
  if (status.ok()) {
    if (Result<Rows> done = conn.exec("COMMIT"); !done.ok()) status = inStore(shown, done.status());
  }
  // The rollback's own result is dropped so that the caller sees the first failure. On a broken
  // connection there is no session left to send it to.
  if (!status.ok() && !conn.broken()) (void)conn.exec("ROLLBACK");
  return status;
}

// Accounts go in before positions because player_states refers to players by foreign key. It stops
// at the first refused row, and "nothing copied" holds only because the caller runs it inside
// inTransaction.
Status copyRows(Connection& conn, const std::string& shown, const StoreContents& contents) {
  for (const CopiedAccount& a : contents.accounts) {
    Result<Rows> copied = conn.exec(
        kCopyAccount,
        {a.id, std::string_view(a.name), std::string_view(a.passwordHash), std::string_view(a.createdAt)});
    if (!copied.ok()) {
      return Status::error(StatusCode::kStore,
                           fmt::format("{}: cannot copy account {} {}: {}; nothing copied", shown, a.id,
                                       shownName(a.name), engineText(copied.status())));
    }
  }
  for (const CopiedPosition& p : contents.positions) {
    Result<Rows> copied = conn.exec(kCopyPosition, {p.playerID, p.x, p.y, std::string_view(p.lastSeen)});
    if (!copied.ok()) {
      return Status::error(StatusCode::kStore,
                           fmt::format("{}: cannot copy the position of player {}: {}; nothing copied", shown,
                                       p.playerID, engineText(copied.status())));
    }
  }
  // With highestId 40, a sequence at 55 and a top id of 52, setval gets 55 and the next
  // registration 56. A highestId of 0 is skipped, since setval refuses 0 on a sequence that starts
  // at 1.
  if (contents.highestId > 0) {
    if (Result<Rows> moved = conn.exec(kMoveSequence, {contents.highestId}); !moved.ok())
      return inStore(shown, moved.status());
  }
  return Status();
}

}  // namespace

Result<std::vector<PlayerRow>> PostgresChores::listPlayers() {
  Result<std::unique_ptr<Connection>> conn = connect(uri_, shown_);
  if (!conn.ok()) return conn.status();
  // One statement: a consistent list beside running servers.
  Result<Rows> rows = (*conn)->exec(kListPlayers);
  if (!rows.ok()) return inStore(shown_, rows.status());
  std::vector<PlayerRow> players;
  players.reserve(rows->rows.size());
  for (const auto& r : rows->rows) {
    PlayerRow row;
    row.id = number(r[0]);
    row.name = r[1].value_or("");
    // Microseconds from the query times 1000 are nanoseconds.
    row.createdAt = timestampText(number(r[2]) * 1000);
    row.saved = r[3] == "t";
    // A player never saved has NULL coordinates from the LEFT JOIN, which number() would show as
    // 0; the start position is what LoadPlayerState gives such a player.
    row.x = row.saved ? number(r[4]) : kStartPosition.x;
    row.y = row.saved ? number(r[5]) : kStartPosition.y;
    players.push_back(std::move(row));
  }
  return players;
}

Result<int64_t> PostgresChores::findPlayer(std::string_view name) {
  Result<std::unique_ptr<Connection>> conn = connect(uri_, shown_);
  if (!conn.ok()) return conn.status();
  return lookUp(**conn, shown_, kFindPlayer, name);
}

Status PostgresChores::resetPassword(std::string_view name, std::string_view password) {
  // Hashed before connecting, so neither the connection nor the row lock is held during that work.
  const std::string hash = hashPassword(password);
  Result<std::unique_ptr<Connection>> conn = connect(uri_, shown_);
  if (!conn.ok()) return conn.status();
  Connection& c = **conn;
  return inTransaction(c, shown_, [&]() -> Status {
    Result<int64_t> id = lookUp(c, shown_, kLockPlayer, name);
    if (!id.ok()) return id.status();
    if (Result<Rows> set = c.exec(kSetPassword, {std::string_view(hash), *id}); !set.ok())
      return inStore(shown_, set.status());
    return Status();
  });
}

Status PostgresChores::deletePlayer(std::string_view name) {
  Result<std::unique_ptr<Connection>> conn = connect(uri_, shown_);
  if (!conn.ok()) return conn.status();
  Connection& c = **conn;
  return inTransaction(c, shown_, [&]() -> Status {
    Result<int64_t> id = lookUp(c, shown_, kLockPlayer, name);
    if (!id.ok()) return id.status();
    // The position goes before the account it refers to. If the second delete fails, the rollback
    // brings the position back.
    for (std::string_view sql : {kDeleteState, kDeletePlayer}) {
      if (Result<Rows> gone = c.exec(sql, {*id}); !gone.ok()) return inStore(shown_, gone.status());
    }
    return Status();
  });
}

Result<MigrateReport> writeWholeStore(const std::string& uri, const std::string& shown,
                                      const StoreContents& contents, MigrateOptions options) {
  Result<std::unique_ptr<Connection>> conn = connect(uri, shown);
  if (!conn.ok()) return conn.status();
  Connection& c = **conn;
  // Made before the transaction opens, so a refused or failed copy rolls back the rows but leaves
  // the tables in place.
  if (Status made = createSchema(c); !made.ok()) return inStore(shown, made);
  Status copied = inTransaction(c, shown, [&]() -> Status {
    // Locked before counting: otherwise a server could register an account between the count and
    // the first insert.
    if (Result<Rows> held = c.exec(kHoldWriters); !held.ok()) return inStore(shown, held.status());
    Result<Rows> count = c.exec(kCountAccounts);
    if (!count.ok()) return inStore(shown, count.status());
    const int64_t there = number(count->rows.at(0).at(0));
    if (there > 0 && !options.intoNonEmpty) {
      return Status::error(StatusCode::kInvalidArgument,
                           fmt::format("{} already holds {} accounts; nothing copied (--into-nonempty copies "
                                       "beside them, refusing any id or name already there)",
                                       shown, there));
    }
    return copyRows(c, shown, contents);
  });
  if (!copied.ok()) return copied;
  // The sizes are true counts of rows written, since copyRows fails on the first row that does not
  // go in.
  return MigrateReport{static_cast<int64_t>(contents.accounts.size()),
                       static_cast<int64_t>(contents.positions.size())};
}

}  // namespace fernwick::db::postgres
