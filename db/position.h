// A player's position as the store keeps it. Plain values: safe to copy
// between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/status.h"

namespace fernwick::db {

struct Position {
  int64_t x = 0;
  int64_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct SavedPosition {
  int64_t playerID = 0;
  int64_t x = 0;
  int64_t y = 0;
  friend bool operator==(const SavedPosition&, const SavedPosition&) = default;
};

// Positions handed to the store that are not in its file yet.
struct UnsavedPositions {
  size_t players = 0;
  Status lastError;  // why the newest of their saves failed
};

// How the store's saves fare, for the operator's pages.
struct SaveHealth {
  size_t kept = 0;  // saves that failed and wait for their retry
  // Saves fail from the first failure after the last save that landed until
  // the next one lands.
  bool failing = false;
  std::chrono::nanoseconds failingFor{0};
  Status lastError;  // why the newest save that failed did
};

}  // namespace fernwick::db
