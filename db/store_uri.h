// Which engine a --db value names: a PostgreSQL connection URI, or else a
// path to a SQLite file, as --db has always taken. For the store's openers
// and fernwick-admin's backup; any thread.
#pragma once

#include <string_view>

#include "common/status.h"

namespace fernwick::db {

// The schemes libpq takes for a connection URI.
inline bool isPostgresUri(std::string_view dbValue) {
  return dbValue.starts_with("postgresql://") || dbValue.starts_with("postgres://");
}

// What a PostgreSQL URI gets until that engine is built. It shows no part of
// the URI, which may hold a password.
inline Status postgresNotBuilt() {
  return Status::error(StatusCode::kStore, "PostgreSQL stores are not built yet");
}

}  // namespace fernwick::db
