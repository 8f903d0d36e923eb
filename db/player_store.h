// The player store: accounts and last saved positions in one SQLite file.
// A PlayerStore is safe for concurrent use by any number of threads without
// external synchronization; each call runs on a pooled engine connection that
// belongs to that call alone while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/status.h"
#include "db/position.h"

namespace fernwick::db {

// Fixed error texts that callers log or send to clients.
inline constexpr std::string_view ErrUserExists = "username already exists";
inline constexpr std::string_view ErrInvalidCredentials = "invalid username or password";
// GetUsername's text for an id without an account.
inline constexpr std::string_view ErrNoRows = "sql: no rows in result set";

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
  // name, kStore with the engine's text for any other failure.
  Result<int64_t> RegisterPlayer(std::string_view username, std::string_view password);
  // The account's id; kInvalidCredentials with ErrInvalidCredentials for an
  // unknown name and a wrong password alike.
  Result<int64_t> AuthenticatePlayer(std::string_view username, std::string_view password);
  // The saved position, (5, 5) without error for a player never saved.
  Result<Position> LoadPlayerState(int64_t playerID);
  // The account name; kNotFound with ErrNoRows for an id without an account.
  Result<std::string> GetUsername(int64_t playerID);
  // Creates or replaces the player's row.
  Status SavePlayerState(int64_t playerID, int64_t x, int64_t y);
  // Saves every position in one transaction (used at shutdown): one commit
  // for all instead of one per player. All or nothing.
  Status SavePlayerStates(std::span<const SavedPosition> positions);

 private:
  struct Impl;
  explicit PlayerStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernwick::db
