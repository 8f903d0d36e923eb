// The standard text of a span of time: 24h0m0s, 23h59m59.5s, 59m0.25s,
// 999.5ms, 12.5µs, 800ns, 0s. Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace fernwick::db {

std::string durationText(int64_t nanos);

}  // namespace fernwick::db
