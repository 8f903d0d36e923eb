// A baseline for registrations: how many single-row autocommit inserts a
// plain SQLite database takes per second on this machine, opened the way the
// player store opens its file. Called from one thread.
#pragma once

#include <string>

namespace fernwick::bench {

struct SqliteRate {
  int inserts = 0;
  double seconds = 0;
  std::string error;  // empty on success
};

// Inserts `count` rows into a fresh database in `dir`, then removes it.
SqliteRate measureSqliteInserts(const std::string& dir, int count);

}  // namespace fernwick::bench
