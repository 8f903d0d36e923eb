// The openers of the store --db names: a PostgreSQL connection URI, or else
// a path to a SQLite file, as --db has always taken.
#include <string_view>
#include <utility>

#include "db/player_store.h"
#include "db/sqlite/sqlite_chores.h"
#include "db/sqlite/sqlite_player_store.h"
#include "db/store_chores.h"

namespace fernwick::db {

namespace {

// The schemes libpq takes for a connection URI.
bool isPostgresUri(std::string_view dbValue) {
  return dbValue.starts_with("postgresql://") || dbValue.starts_with("postgres://");
}

Status postgresNotBuilt() { return Status::error(StatusCode::kStore, "PostgreSQL stores are not built yet"); }

}  // namespace

Result<std::unique_ptr<PlayerStore>> PlayerStore::InitDB(const std::string& dbPath, WallClock wallClock) {
  if (isPostgresUri(dbPath)) return postgresNotBuilt();
  return SqlitePlayerStore::open(dbPath, std::move(wallClock));
}

Result<std::unique_ptr<StoreChores>> StoreChores::open(const std::string& dbValue) {
  if (isPostgresUri(dbValue)) return postgresNotBuilt();
  return std::unique_ptr<StoreChores>(std::make_unique<SqliteChores>(dbValue));
}

}  // namespace fernwick::db
