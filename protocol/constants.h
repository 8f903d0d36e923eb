// The protocol's fixed values: what every client and the server agree on.
// Used by the server, the tools and the tests alike.
#pragma once

#include <chrono>
#include <cstdint>

namespace fernwick {

// The game's TCP port.
inline constexpr uint16_t kListenPort = 6969;

// One tick every 600 ms; a tick's number is the wall clock in nanoseconds
// since the Unix epoch divided by the period, rounded toward zero.
inline constexpr std::chrono::milliseconds kTickPeriod{600};
inline constexpr int64_t kNanosPerTick = std::chrono::nanoseconds(kTickPeriod).count();

// The version this server speaks; a client must send 1 or more.
inline constexpr int32_t kProtocolVersion = 1;

// The largest frame a client may send (its payload, without the length).
inline constexpr uint32_t kMaxClientFrame = 1 << 20;

// Where a player with no saved position starts.
struct StartPosition {
  int32_t x;
  int32_t y;
};
inline constexpr StartPosition kStartPosition{5, 5};

}  // namespace fernwick
