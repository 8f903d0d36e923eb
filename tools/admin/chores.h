// The store's chores for an operator, as fernwick-admin runs them: list the
// players, reset a password, delete an account, on the store --db names
// (db/store_chores.h; on a SQLite file the list reads alongside a running
// server and the others run only offline; on PostgreSQL all run beside the
// servers), and the copy of a SQLite file into PostgreSQL. Each call opens
// the store anew; call from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/store_chores.h"
#include "db/store_copy.h"

namespace fernwick::admin {

using db::MigrateOptions;
using db::MigrateReport;
using db::PlayerRow;
using db::shownName;

// Every account, lowest id first.
inline Result<std::vector<PlayerRow>> listPlayers(const std::string& dbPath) {
  Result<std::unique_ptr<db::StoreChores>> store = db::StoreChores::open(dbPath);
  if (!store.ok()) return store.status();
  return (*store)->listPlayers();
}

// The account's id; kNotFound when there is none of that name.
inline Result<int64_t> findPlayer(const std::string& dbPath, std::string_view name) {
  Result<std::unique_ptr<db::StoreChores>> store = db::StoreChores::open(dbPath);
  if (!store.ok()) return store.status();
  return (*store)->findPlayer(name);
}

// Stores the new password the way registration does.
inline Status resetPassword(const std::string& dbPath, std::string_view name, std::string_view password) {
  Result<std::unique_ptr<db::StoreChores>> store = db::StoreChores::open(dbPath);
  if (!store.ok()) return store.status();
  return (*store)->resetPassword(name, password);
}

// Removes the account and its saved position. Its id is never given again.
inline Status deletePlayer(const std::string& dbPath, std::string_view name) {
  Result<std::unique_ptr<db::StoreChores>> store = db::StoreChores::open(dbPath);
  if (!store.ok()) return store.status();
  return (*store)->deletePlayer(name);
}

// Copies every account and position of the SQLite file at from into the
// PostgreSQL store at to: all of them or none (db/store_copy.h).
inline Result<MigrateReport> migrate(const std::string& from, const std::string& to, MigrateOptions options) {
  return db::migrateStore(from, to, options);
}

}  // namespace fernwick::admin
