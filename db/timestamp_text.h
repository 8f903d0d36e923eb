// The text of the stored timestamps (created_at, last_seen): UTC,
// "2025-03-07 18:04:05.5+00:00", no fraction on a whole second.
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace fernwick::db {

std::string timestampText(int64_t unixNanos);

}  // namespace fernwick::db
