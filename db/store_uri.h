// Which engine a --db value names: a PostgreSQL connection URI, or else a
// path to a SQLite file, as --db has always taken; and what of it may be
// shown. For the store's openers, the server's log and fernwick-admin; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::db {

// The schemes libpq takes for a connection URI.
inline bool isPostgresUri(std::string_view dbValue) {
  return dbValue.starts_with("postgresql://") || dbValue.starts_with("postgres://");
}

// The --db value as a log line or a person may see it: a path as it is, a
// URI with its secrets (password, sslpassword) left out.
std::string displayStore(std::string_view dbValue);

// Whether the --db value carries a password itself, which then shows in
// `ps` to every user of the machine (libpq's password file and PGPASSWORD
// do not).
bool storeValueHasPassword(std::string_view dbValue);

}  // namespace fernwick::db
