// The chores on a SQLite file (see db/store_chores.h). The list reads
// alongside a running server; the others change the file and so run only
// offline: each holds the file exclusively (store_lock.h) for its run, and
// refuses while a server has it. Each call opens the file anew; call from one
// thread.
#pragma once

#include <string>
#include <utility>

#include "common/status.h"
#include "db/store_chores.h"
#include "db/store_copy.h"

namespace fernwick::db {

class SqliteChores final : public StoreChores {
 public:
  explicit SqliteChores(std::string dbPath) : dbPath_(std::move(dbPath)) {}

  Result<std::vector<PlayerRow>> listPlayers() override;
  Result<int64_t> findPlayer(std::string_view name) override;
  Status resetPassword(std::string_view name, std::string_view password) override;
  Status deletePlayer(std::string_view name) override;

 private:
  const std::string dbPath_;
};

// Every account and position of the file at dbPath, read in one read
// transaction while the file is held exclusively: refused while a server
// has it, whose later saves a copy would miss.
Result<StoreContents> readWholeStore(const std::string& dbPath);

// The failures every chore on a file may meet, as fernwick-admin reports them.
Status noStore(const std::string& dbPath);
Status inUse(const std::string& dbPath);

}  // namespace fernwick::db
