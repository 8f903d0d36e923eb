// The player store on PostgreSQL: accounts and last saved positions in a
// database that libpq reaches from a connection URI. Safe for any number of
// threads: each read borrows one connection of a small pool for itself; the
// writes of all callers go through one writer (db/group_commit.h) on a
// connection of its own. A connection the server dropped is replaced by the
// next call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "db/player_store.h"

namespace fernwick::db::postgres {

class PostgresPlayerStore final : public PlayerStore {
 public:
  // Connects to uri and creates the schema when missing; kStore with the
  // engine's text when either fails. wallClock gives nanoseconds since the
  // Unix epoch for the stored timestamps.
  static Result<std::unique_ptr<PostgresPlayerStore>> open(const std::string& uri,
                                                           WallClock wallClock = wallNowNanos);
  ~PostgresPlayerStore() override;

  Result<int64_t> RegisterPlayer(std::string_view username, std::string_view password) override;
  Result<int64_t> AuthenticatePlayer(std::string_view username, std::string_view password) override;
  Result<Position> LoadPlayerState(int64_t playerID) override;
  Result<std::string> GetUsername(int64_t playerID) override;
  Status SavePlayerState(int64_t playerID, int64_t x, int64_t y) override;
  Status savePlayerStates(std::span<const SavedPosition> positions) override;
  UnsavedPositions flushPendingSaves(std::chrono::steady_clock::duration patience) override;
  SaveHealth saveHealth() override;
  // Transactions the writer has committed so far.
  uint64_t writeTransactions() const;
  // A row written in a transaction that is rolled back.
  Status checkWritable() override;
  // Fails writes from now on, waits for those in flight and stops retrying
  // kept saves; false when writes were still in flight at the end of patience
  // (GroupCommit::close).
  bool stopWrites(std::chrono::steady_clock::duration patience) override;

 private:
  struct Impl;
  explicit PostgresPlayerStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernwick::db::postgres
