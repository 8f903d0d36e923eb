// The player store: accounts and last saved positions, whatever engine holds
// them (db/sqlite/ has the one built today). The server, its tests and
// fernwick-admin see only this. A PlayerStore is safe for concurrent use by
// any number of threads without external synchronization; writes that arrive
// together are committed in one transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/status.h"
#include "db/position.h"
#include "db/store_errors.h"

namespace fernwick::db {

class PlayerStore {
 public:
  // Opens the store that --db names and creates its schema when missing. A
  // path is a SQLite file, created when missing; on failure kStore with the
  // engine's text, the schema's own when the file opened but the schema
  // failed. A PostgreSQL URI is refused with kStore: that engine is not
  // built yet. wallClock gives nanoseconds since the Unix epoch for the
  // stored timestamps.
  static Result<std::unique_ptr<PlayerStore>> InitDB(const std::string& dbPath,
                                                     WallClock wallClock = wallNowNanos);
  virtual ~PlayerStore() = default;
  PlayerStore(const PlayerStore&) = delete;
  PlayerStore& operator=(const PlayerStore&) = delete;

  // New account's id (1, 2, ...); kUserExists with ErrUserExists for a taken
  // name, kStore with the engine's text for any other failure. Returns once
  // the account is durable.
  virtual Result<int64_t> RegisterPlayer(std::string_view username, std::string_view password) = 0;
  // The account's id; kInvalidCredentials with ErrInvalidCredentials for an
  // unknown name and a wrong password alike.
  virtual Result<int64_t> AuthenticatePlayer(std::string_view username, std::string_view password) = 0;
  // The saved position, (5, 5) without error for a player never saved. A
  // save of the player that failed and waits for its retry counts as saved.
  virtual Result<Position> LoadPlayerState(int64_t playerID) = 0;
  // The account name; kNotFound with kErrNoRows for an id without an account.
  virtual Result<std::string> GetUsername(int64_t playerID) = 0;
  // Creates or replaces the player's row; returns once it is durable. On
  // failure the error is returned and the position is kept and retried with
  // back-off until it lands or a newer save of the player supersedes it.
  virtual Status SavePlayerState(int64_t playerID, int64_t x, int64_t y) = 0;
  // Saves every position in one savepoint (used at shutdown): all or
  // nothing, and on failure each is kept and retried like a single save.
  virtual Status savePlayerStates(std::span<const SavedPosition> positions) = 0;
  // Retries every kept save at once and again until all have landed or
  // patience has run out (used at shutdown); what is still not saved.
  virtual UnsavedPositions flushPendingSaves(std::chrono::steady_clock::duration patience) = 0;
  // Saves kept for retrying, and how long saves have been failing.
  virtual SaveHealth saveHealth() = 0;
  // Whether the store can be written, tried without changing it: a write in
  // a transaction that is rolled back (on SQLite, with its journal beside
  // the file). kStore with why not, in the engine's words.
  virtual Status checkWritable() = 0;
  // The end of the process: the store's writer ends the transaction it is
  // in (committed, or rolled back), fails what comes after, and stops. False
  // when patience ran out first.
  virtual bool stopWrites(std::chrono::steady_clock::duration patience) = 0;

 protected:
  PlayerStore() = default;
};

}  // namespace fernwick::db
