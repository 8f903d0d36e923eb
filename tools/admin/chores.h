// The store's chores for an operator, as fernwick-admin runs them: list the
// players, reset a password, delete an account. The list reads alongside a
// running server; the others change the file and so run only offline: each
// holds the file exclusively (db/store_lock.h) for its run, and refuses while
// a server has it. Every statement is a fixed text with bound parameters.
// Each call opens the file anew; call from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace fernwick::admin {

struct PlayerRow {
  int64_t id = 0;
  std::string name;
  int64_t x = 0, y = 0;  // the start position for a player never saved
  bool saved = false;
  std::string createdAt;
};

// Every account, lowest id first.
Result<std::vector<PlayerRow>> listPlayers(const std::string& dbPath);
// The account's id; kNotFound when there is none of that name.
Result<int64_t> findPlayer(const std::string& dbPath, std::string_view name);
// Stores the new password the way registration does.
Status resetPassword(const std::string& dbPath, std::string_view name, std::string_view password);
// Removes the account and its saved position. Its id is never given again.
Status deletePlayer(const std::string& dbPath, std::string_view name);

// The name as a terminal may show it: quoted, control characters escaped.
std::string shownName(std::string_view name);
// The failures every chore may meet, as fernwick-admin reports them.
Status noStore(const std::string& dbPath);
Status inUse(const std::string& dbPath);

}  // namespace fernwick::admin
