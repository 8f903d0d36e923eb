#include <utility>

#include "db/player_store.h"
#include "db/postgres/postgres_chores.h"
#include "db/postgres/postgres_player_store.h"
#include "db/postgres/uri.h"
#include "db/sqlite/sqlite_chores.h"
#include "db/sqlite/sqlite_player_store.h"
#include "db/store_chores.h"
#include "db/store_copy.h"
#include "db/store_uri.h"

namespace fernwick::db {

Result<std::unique_ptr<PlayerStore>> PlayerStore::InitDB(const std::string& dbPath, WallClock wallClock) {
  if (isPostgresUri(dbPath)) {
    auto opened = postgres::PostgresPlayerStore::open(dbPath, std::move(wallClock));
    if (!opened.ok()) return opened.status();
    return std::unique_ptr<PlayerStore>(std::move(opened.value()));
  }
  return SqlitePlayerStore::open(dbPath, std::move(wallClock));
}

Result<std::unique_ptr<StoreChores>> StoreChores::open(const std::string& dbValue) {
  if (isPostgresUri(dbValue)) {
    return std::unique_ptr<StoreChores>(
        std::make_unique<postgres::PostgresChores>(dbValue, displayStore(dbValue)));
  }
  return std::unique_ptr<StoreChores>(std::make_unique<SqliteChores>(dbValue));
}

Result<MigrateReport> migrateStore(const std::string& from, const std::string& to, MigrateOptions options) {
  if (isPostgresUri(from) || !isPostgresUri(to)) {
    return Status::error(
        StatusCode::kInvalidArgument,
        "migrate copies a SQLite file (--from PATH) into PostgreSQL (--to postgresql://...)");
  }
  // Read whole first: the file is held only while it is read, and a
  // PostgreSQL that refuses the copy has nothing of it.
  Result<StoreContents> contents = readWholeStore(from);
  if (!contents.ok()) return contents.status();
  return postgres::writeWholeStore(to, displayStore(to), *contents, options);
}

std::string displayStore(std::string_view dbValue) {
  if (!isPostgresUri(dbValue)) return std::string(dbValue);
  // A URI libpq cannot read is shown as nothing of itself: where its parts
  // begin and end is exactly what is unknown.
  Result<std::string> shown = postgres::displayUri(dbValue);
  return shown.ok() ? shown.value() : "a PostgreSQL URI that does not parse";
}

bool storeValueHasPassword(std::string_view dbValue) {
  if (!isPostgresUri(dbValue)) return false;
  Result<bool> has = postgres::uriHasPassword(dbValue);
  return has.ok() && has.value();
}

}  // namespace fernwick::db
