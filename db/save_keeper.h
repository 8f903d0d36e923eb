// Saves of positions that failed, kept until a retry writes them: the newest
// per player, each with its own back-off. Not synchronized itself: its owner
// (the store's writer) guards it with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/position.h"

namespace fernwick::db {

// A kept save is first retried this long after it failed, then after twice
// as long each time it fails again, but never more than the last.
inline constexpr std::chrono::milliseconds kSaveRetryFirst{250};
inline constexpr std::chrono::milliseconds kSaveRetryMost{10000};

class SaveKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  struct Kept {
    SavedPosition position;
    std::string lastSeen;  // the moment of the save that failed, as stored
    uint64_t seq = 0;      // order in which saves were handed in; higher is newer
    Clock::duration backoff{};
    Clock::time_point due{};
  };

  // Keeps a save that failed at now, unless a newer save of that player is
  // kept already. A save that failed before (backoff set) waits twice as long.
  void keep(Kept save, Clock::time_point now);
  // A save of playerID with this seq is being written: anything older that is
  // kept for the player is superseded by it.
  void supersede(int64_t playerID, uint64_t seq);

  // Takes out the saves due at now, oldest first.
  std::vector<Kept> take(Clock::time_point now);
  // When the next kept save falls due; nothing when none is kept.
  std::optional<Clock::time_point> nextDue() const;
  // Makes every kept save due by latest at the latest, whatever its back-off.
  void hurry(Clock::time_point latest);

  // The newest position kept for the player, if its save has not landed.
  std::optional<Position> position(int64_t playerID) const;
  size_t size() const { return kept_.size(); }
  bool contains(int64_t playerID) const { return kept_.count(playerID) != 0; }

 private:
  std::unordered_map<int64_t, Kept> kept_;
};

}  // namespace fernwick::db
