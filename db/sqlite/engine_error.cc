#include "db/sqlite/engine_error.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>

namespace fernwick::db {

Status engineError(sqlite3* db, int rc) {
  if (db == nullptr) return Status::error(StatusCode::kStore, sqlite3_errstr(rc));
  std::string text = sqlite3_errmsg(db);
  const int extended = sqlite3_extended_errcode(db);
  const int primary = extended & 0xff;
  const int osErrno = sqlite3_system_errno(db);
  if (osErrno != 0 &&
      (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && extended != SQLITE_IOERR_NOMEM))) {
    std::string reason = std::strerror(osErrno);
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text += ": " + reason;
  }
  return Status::error(StatusCode::kStore, std::move(text));
}

Status lockedError() { return Status::error(StatusCode::kStore, sqlite3_errstr(SQLITE_BUSY)); }

}  // namespace fernwick::db
