#include "db/save_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace fernwick::db {
namespace {

using namespace std::chrono_literals;
using Clock = SaveKeeper::Clock;

const Clock::time_point kT0{};

SaveKeeper::Kept save(int64_t player, int64_t x, uint64_t seq) {
  SaveKeeper::Kept kept;
  kept.position = {player, x, 0};
  kept.lastSeen = "2025-03-07 18:04:05+00:00";
  kept.seq = seq;
  return kept;
}

TEST(SaveKeeper, KeepsTheNewestSavePerPlayerWhateverOrderTheyFailIn) {
  SaveKeeper keeper;
  keeper.keep(save(1, 20, 2), kT0);
  keeper.keep(save(1, 10, 1), kT0);  // older: changes nothing
  keeper.keep(save(2, 30, 3), kT0);
  EXPECT_EQ(keeper.size(), 2u);
  EXPECT_EQ(keeper.position(1), (Position{20, 0}));
  EXPECT_EQ(keeper.position(3), std::nullopt);

  keeper.supersede(1, 1);  // an older save being written does not supersede
  EXPECT_TRUE(keeper.contains(1));
  keeper.supersede(1, 4);
  EXPECT_FALSE(keeper.contains(1));
  EXPECT_EQ(keeper.size(), 1u);
}

// Each failure of the same save waits twice as long as the one before, up to the most.
TEST(SaveKeeper, BackOffDoublesFromTheFirstRetryUpToTheMost) {
  SaveKeeper keeper;
  SaveKeeper::Kept kept = save(1, 10, 1);
  Clock::time_point now = kT0;
  std::vector<Clock::duration> waits;
  for (int failure = 0; failure < 8; ++failure) {
    keeper.keep(kept, now);
    const Clock::time_point due = *keeper.nextDue();
    waits.push_back(due - now);
    EXPECT_TRUE(keeper.take(due - 1ns).empty());
    std::vector<SaveKeeper::Kept> taken = keeper.take(due);
    ASSERT_EQ(taken.size(), 1u);
    kept = taken[0];
    now = due;
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{250ms, 500ms, 1s, 2s, 4s, 8s, 10s, 10s}));
  EXPECT_EQ(keeper.nextDue(), std::nullopt);
}

TEST(SaveKeeper, TakesWhatIsDueOldestFirstAndHurryMakesEverythingDue) {
  SaveKeeper keeper;
  keeper.keep(save(3, 0, 7), kT0 + 1s);
  keeper.keep(save(1, 0, 5), kT0);
  keeper.keep(save(2, 0, 6), kT0 + 2s);

  std::vector<SaveKeeper::Kept> due = keeper.take(kT0 + 1s + 250ms);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].seq, 5u);
  EXPECT_EQ(due[1].seq, 7u);

  keeper.hurry(kT0);
  due = keeper.take(kT0);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].position.playerID, 2);
}

}  // namespace
}  // namespace fernwick::db
