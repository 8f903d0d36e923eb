// Watching a server's database file from outside while it runs: how long
// until a number of positions saved since a moment are all in the file.
// Opens the file read-only with its own connection; call from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fernwick::bench {

// Polls the file every few milliseconds until at least count rows of
// player_states have a last_seen at or after sinceWallNs (nanoseconds since
// the Unix epoch, to the second), or timeoutSeconds have passed. Seconds from
// sinceWallNs until they were seen; nothing on timeout, with error set when
// the file could not be read.
std::optional<double> secondsUntilSaved(const std::string& dbPath, int64_t sinceWallNs, int64_t count,
                                        double timeoutSeconds, std::string* error);

}  // namespace fernwick::bench
