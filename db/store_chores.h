// An operator's chores on a store, as fernwick-admin runs them: list the
// players, find one, reset a password, delete an account, whatever engine
// holds them (db/sqlite/, db/postgres/). Every statement is a fixed text with
// bound parameters. Call from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace fernwick::db {

struct PlayerRow {
  int64_t id = 0;
  std::string name;
  int64_t x = 0, y = 0;  // the start position for a player never saved
  bool saved = false;
  std::string createdAt;
};

class StoreChores {
 public:
  // The chores on the store that --db names, a SQLite file or a PostgreSQL
  // URI; an existing store only, never created. Nothing is opened until a
  // chore runs.
  static Result<std::unique_ptr<StoreChores>> open(const std::string& dbValue);
  virtual ~StoreChores() = default;
  StoreChores(const StoreChores&) = delete;
  StoreChores& operator=(const StoreChores&) = delete;

  // Every account, lowest id first.
  virtual Result<std::vector<PlayerRow>> listPlayers() = 0;
  // The account's id; kNotFound when there is none of that name.
  virtual Result<int64_t> findPlayer(std::string_view name) = 0;
  // Stores the new password the way registration does.
  virtual Status resetPassword(std::string_view name, std::string_view password) = 0;
  // Removes the account and its saved position. Its id is never given again.
  virtual Status deletePlayer(std::string_view name) = 0;

 protected:
  StoreChores() = default;
};

// The name as a terminal may show it: quoted, control characters escaped.
std::string shownName(std::string_view name);

}  // namespace fernwick::db
