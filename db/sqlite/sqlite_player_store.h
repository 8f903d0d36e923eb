// The player store on SQLite: accounts and last saved positions in one file.
// Opened through PlayerStore::InitDB; safe for any number of threads. Reads
// run on pooled engine connections, each belonging to its call alone while it
// runs; writes go to the store's one writer (group_commit.h), which commits
// those that arrive together in one transaction.
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "db/player_store.h"

namespace fernwick::db {

class SqlitePlayerStore final : public PlayerStore {
 public:
  // Opens (creating when missing) the file at dbPath and creates the schema;
  // on failure kStore with the engine's text, the schema's own when the file
  // opened but the schema failed.
  static Result<std::unique_ptr<PlayerStore>> open(const std::string& dbPath, WallClock wallClock);
  ~SqlitePlayerStore() override;

  Result<int64_t> RegisterPlayer(std::string_view username, std::string_view password) override;
  Result<int64_t> AuthenticatePlayer(std::string_view username, std::string_view password) override;
  Result<Position> LoadPlayerState(int64_t playerID) override;
  Result<std::string> GetUsername(int64_t playerID) override;
  Status SavePlayerState(int64_t playerID, int64_t x, int64_t y) override;
  Status savePlayerStates(std::span<const SavedPosition> positions) override;
  UnsavedPositions flushPendingSaves(std::chrono::steady_clock::duration patience) override;
  SaveHealth saveHealth() override;
  // Opened for writing, and a write (with its journal beside the file) in a
  // transaction that is rolled back.
  Status checkWritable() override;
  // See GroupCommit::close.
  bool stopWrites(std::chrono::steady_clock::duration patience) override;

 private:
  struct Impl;
  explicit SqlitePlayerStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernwick::db
