// A whole store copied into another engine's: every account (its id, name,
// password hash and moment of registration as stored) and every saved
// position, as fernwick-admin migrate moves a SQLite file into PostgreSQL.
// The rows are read by one engine and written by the other; call from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace fernwick::db {

struct CopiedAccount {
  int64_t id = 0;
  std::string name;
  std::string passwordHash;  // unchanged, so every password still works
  std::string createdAt;     // the stored timestamp text
};

struct CopiedPosition {
  int64_t playerID = 0;
  int64_t x = 0, y = 0;
  std::string lastSeen;  // the stored timestamp text
};

struct StoreContents {
  std::vector<CopiedAccount> accounts;  // lowest id first
  std::vector<CopiedPosition> positions;
  // The highest id the store ever gave, deleted accounts' too: the copy
  // gives none of them again.
  int64_t highestId = 0;
};

struct MigrateOptions {
  // Copy into a store that already holds accounts. An account whose id or
  // name is taken there fails the whole copy: nothing is overwritten.
  bool intoNonEmpty = false;
};

struct MigrateReport {
  int64_t accounts = 0;
  int64_t positions = 0;
};

// Copies the SQLite file at from into the PostgreSQL store at the URI to
// (its schema made when missing), in one transaction there: all of it or
// nothing. Refuses while a server holds the file, and a target that holds
// accounts unless options.intoNonEmpty. New registrations on the target get
// ids above every id copied.
Result<MigrateReport> migrateStore(const std::string& from, const std::string& to, MigrateOptions options);

}  // namespace fernwick::db
