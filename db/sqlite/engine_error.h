// The text of a storage-engine failure, as operators and clients see it.
// A pure function of the handle's last error; call it on the thread that owns
// the connection, right after the failing call.
#pragma once

#include "common/status.h"

struct sqlite3;

namespace fernwick::db {

// kStore with the engine's text for the failure rc on db (nullptr when no
// handle could be made). When the file can't be opened or the OS reports an
// I/O error, the OS's own reason is appended in lower case:
// "unable to open database file: no such file or directory".
Status engineError(sqlite3* db, int rc);

// kStore with the engine's own text for a file another connection has
// locked: "database is locked".
Status lockedError();

}  // namespace fernwick::db
