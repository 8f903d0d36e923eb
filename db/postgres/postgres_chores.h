// The chores on a PostgreSQL store (see db/store_chores.h), and the writing
// half of a migration into one. Each call connects anew and changes the
// database in one transaction of its own, so they run beside the servers
// that use it. Messages show the URI without its password. Call from one thread.
#pragma once

#include <string>
#include <utility>

#include "common/status.h"
#include "db/store_chores.h"
#include "db/store_copy.h"

namespace fernwick::db::postgres {

class PostgresChores final : public StoreChores {
 public:
  // shown is the URI as messages show it (db::displayStore).
  PostgresChores(std::string uri, std::string shown) : uri_(std::move(uri)), shown_(std::move(shown)) {}

  Result<std::vector<PlayerRow>> listPlayers() override;
  Result<int64_t> findPlayer(std::string_view name) override;
  Status resetPassword(std::string_view name, std::string_view password) override;
  Status deletePlayer(std::string_view name) override;

 private:
  const std::string uri_;
  const std::string shown_;
};

// Writes contents into the store at uri, its schema made when missing, in
// one transaction that holds off every other writer meanwhile; the identity
// sequence then gives ids above contents.highestId. Refuses a store that
// holds accounts unless options.intoNonEmpty; a row the store refuses (a
// taken id or name, a NUL byte in a name) fails it all, naming the account.
Result<MigrateReport> writeWholeStore(const std::string& uri, const std::string& shown,
                                      const StoreContents& contents, MigrateOptions options);

}  // namespace fernwick::db::postgres
