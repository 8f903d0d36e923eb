#include <utility>

#include "db/player_store.h"
#include "db/sqlite/sqlite_chores.h"
#include "db/sqlite/sqlite_player_store.h"
#include "db/store_chores.h"
#include "db/store_uri.h"

namespace fernwick::db {

Result<std::unique_ptr<PlayerStore>> PlayerStore::InitDB(const std::string& dbPath, WallClock wallClock) {
  if (isPostgresUri(dbPath)) return postgresNotBuilt();
  return SqlitePlayerStore::open(dbPath, std::move(wallClock));
}

Result<std::unique_ptr<StoreChores>> StoreChores::open(const std::string& dbValue) {
  if (isPostgresUri(dbValue)) return postgresNotBuilt();
  return std::unique_ptr<StoreChores>(std::make_unique<SqliteChores>(dbValue));
}

}  // namespace fernwick::db
