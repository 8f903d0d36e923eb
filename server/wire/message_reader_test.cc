// The input budget's arithmetic, on times the test gives it.
#include "server/wire/message_reader.h"

#include <gtest/gtest.h>

namespace fernwick {
namespace {

using Clock = InputBudget::Clock;
using std::chrono::milliseconds;

TEST(InputBudget, AdmitsWhatTheBucketHoldsAndRefillsAtItsRate) {
  const Clock::time_point t0{};
  InputBudget budget(1000, 4000, t0);  // 1000 bytes a second, a burst of 4000
  EXPECT_EQ(budget.available(t0), 4000u) << "it starts full";
  EXPECT_TRUE(budget.admit(3000, t0));
  EXPECT_FALSE(budget.admit(1500, t0)) << "1000 left";
  EXPECT_TRUE(budget.admit(1000, t0));
  EXPECT_EQ(budget.available(t0), 0u);
  EXPECT_EQ(budget.available(t0 + milliseconds(500)), 500u);
  EXPECT_EQ(budget.available(t0 + milliseconds(60'000)), 4000u) << "never above the burst";
  // A message larger than the burst needs a full bucket, and empties it.
  EXPECT_TRUE(budget.admit(10'000, t0 + milliseconds(60'000)));
  EXPECT_EQ(budget.available(t0 + milliseconds(60'000)), 0u);
  EXPECT_FALSE(budget.admit(10'000, t0 + milliseconds(63'000)));
  // When bytes will be there: at once, or as soon as the rate brings them.
  const auto now = t0 + milliseconds(63'000);  // 3000 held
  EXPECT_EQ(budget.readyAt(2000, now), now);
  EXPECT_EQ(budget.readyAt(3500, now), now + milliseconds(500));
  EXPECT_EQ(budget.readyAt(9000, now), now + milliseconds(1000)) << "at most the burst is waited for";
  budget.spend(3000);
  EXPECT_EQ(budget.available(now), 0u);
  budget.spend(1);
  EXPECT_EQ(budget.available(now + milliseconds(1)), 1u) << "spending never goes below empty";
}

}  // namespace
}  // namespace fernwick
