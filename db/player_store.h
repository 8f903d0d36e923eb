// The player store: accounts and last saved positions in one SQLite file.
// A PlayerStore is safe for concurrent use by any number of threads without
// external synchronization. Reads run on pooled engine connections, each
// belonging to its call alone while it runs; writes go to the store's one
// writer, which commits those that arrive together in one transaction.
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
  // Opens (creating when missing) the database at dbPath and creates the
  // schema; on failure kStore with the engine's text, the schema's own when
  // the file opened but the schema failed. wallClock gives nanoseconds since
  // the Unix epoch for the stored timestamps.
  static Result<std::unique_ptr<PlayerStore>> InitDB(const std::string& dbPath,
                                                     WallClock wallClock = wallNowNanos);
  ~PlayerStore();
  PlayerStore(const PlayerStore&) = delete;
  PlayerStore& operator=(const PlayerStore&) = delete;

  // New account's id (1, 2, ...); kUserExists with ErrUserExists for a taken
  // name, kStore with the engine's text for any other failure. Returns once
  // the account is durable.
  Result<int64_t> RegisterPlayer(std::string_view username, std::string_view password);
  // The account's id; kInvalidCredentials with ErrInvalidCredentials for an
  // unknown name and a wrong password alike.
  Result<int64_t> AuthenticatePlayer(std::string_view username, std::string_view password);
  // The saved position, (5, 5) without error for a player never saved. A
  // save of the player that failed and waits for its retry counts as saved.
  Result<Position> LoadPlayerState(int64_t playerID);
  // The account name; kNotFound with kErrNoRows for an id without an account.
  Result<std::string> GetUsername(int64_t playerID);
  // Creates or replaces the player's row; returns once it is durable. On
  // failure the error is returned and the position is kept and retried with
  // back-off until it lands or a newer save of the player supersedes it.
  Status SavePlayerState(int64_t playerID, int64_t x, int64_t y);
  // Saves every position in one savepoint (used at shutdown): all or
  // nothing, and on failure each is kept and retried like a single save.
  Status savePlayerStates(std::span<const SavedPosition> positions);
  // Retries every kept save at once and again until all have landed or
  // patience has run out (used at shutdown); what is still not saved.
  UnsavedPositions flushPendingSaves(std::chrono::steady_clock::duration patience);
  // Saves kept for retrying, and how long saves have been failing.
  SaveHealth saveHealth();
  // Whether the file can be written, tried without changing it: opened for
  // writing, and a write (with its journal beside the file) in a
  // transaction that is rolled back. kStore with why not, in the engine's
  // words.
  Status checkWritable();
  // The end of the process: the store's writer ends the transaction it is
  // in (committed, or rolled back), fails what comes after, and stops; see
  // GroupCommit::close. False when patience ran out first.
  bool stopWrites(std::chrono::steady_clock::duration patience);

 private:
  struct Impl;
  explicit PlayerStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernwick::db
