/*
 * Holds failed saves in a map by player, so a player has one entry at a time. A save goes in
 * through keep(), comes out of take() once due, and if it fails again goes back in with its
 * backoff still set, which makes the wait grow. The seq, not the time of failure, decides which
 * save is newer.
 */
#include "db/save_keeper.h"

#include <algorithm>
#include <utility>

namespace fernwick::db {

void SaveKeeper::keep(Kept save, Clock::time_point now) {
  auto it = kept_.find(save.position.playerID);
  if (it != kept_.end() && it->second.seq > save.seq) return;
  // Zero marks a first failure and gives 250 ms; after that 250 ms becomes 500 ms, and 8 s becomes
  // 10 s because 16 s is over the cap.
  save.backoff = save.backoff == Clock::duration{}
                     ? Clock::duration(kSaveRetryFirst)
                     : std::min<Clock::duration>(save.backoff * 2, kSaveRetryMost);
  save.due = now + save.backoff;
  const int64_t id = save.position.playerID;
  kept_.insert_or_assign(id, std::move(save));
}

void SaveKeeper::supersede(int64_t playerID, uint64_t seq) {
  auto it = kept_.find(playerID);
  if (it != kept_.end() && it->second.seq < seq) kept_.erase(it);
}

std::vector<SaveKeeper::Kept> SaveKeeper::take(Clock::time_point now) {
  std::vector<Kept> due;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.due <= now) {
      due.push_back(std::move(it->second));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  // Oldest first, as they were handed in.
  std::sort(due.begin(), due.end(), [](const Kept& a, const Kept& b) { return a.seq < b.seq; });
  return due;
}

std::optional<SaveKeeper::Clock::time_point> SaveKeeper::nextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, save] : kept_) {
    if (!next || save.due < *next) next = save.due;
  }
  return next;
}

void SaveKeeper::hurry(Clock::time_point latest) {
  // This can only bring a due time forward; backoff is untouched, so another failure still doubles
  // it.
  for (auto& [id, save] : kept_) save.due = std::min(save.due, latest);
}

std::optional<Position> SaveKeeper::position(int64_t playerID) const {
  auto it = kept_.find(playerID);
  if (it == kept_.end()) return std::nullopt;
  return Position{it->second.position.x, it->second.position.y};
}

}  // namespace fernwick::db
