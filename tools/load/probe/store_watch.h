// Watching a server's database from outside while it runs: how long until a
// number of positions saved since a moment are all in it. Opens the SQLite
// file read-only, or a PostgreSQL URI, with its own connection; call from one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fernwick::bench {

// Polls the file (or the database a postgresql:// or postgres:// URI names)
// every few milliseconds until at least count rows of player_states have a
// last_seen at or after sinceWallNs (nanoseconds since the Unix epoch, to the
// second), or timeoutSeconds have passed. Seconds from sinceWallNs until they
// were seen; nothing on timeout, with error set when the store could not be
// read.
std::optional<double> secondsUntilSaved(const std::string& dbPath, int64_t sinceWallNs, int64_t count,
                                        double timeoutSeconds, std::string* error);

}  // namespace fernwick::bench
