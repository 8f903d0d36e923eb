#include "server/net/connection_limit.h"

#include <gtest/gtest.h>

#include "server/limits.h"

namespace fernwick {
namespace {

// The cap leaves the reserve free; a limit too small for that is shared
// half and half rather than leaving no connection at all.
TEST(ConnectionCap, IsTheOpenFileLimitLessTheReserve) {
  static_assert(kDescriptorReserve == 128);
  struct Case {
    rlim_t openFiles;
    size_t cap;
  };
  const Case cases[] = {
      {20000, 19872}, {1024, 896}, {257, 129}, {256, 128}, {100, 50}, {1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(connectionCapFor(c.openFiles), c.cap) << c.openFiles;
  EXPECT_GT(connectionCapFor(RLIM_INFINITY), size_t{1} << 20);
}

TEST(ConnectionCap, ASlotComesBackWhenItsHolderLetsGo) {
  ConnectionLimit limit(2);
  auto first = limit.tryTake();
  auto second = limit.tryTake();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limit.tryTake());
  EXPECT_EQ(limit.open(), 2u);
  {
    ConnectionLimit::Slot moved = std::move(*first);
    EXPECT_EQ(limit.open(), 2u);  // the moved-from slot counts nothing
  }
  EXPECT_EQ(limit.open(), 1u);
  EXPECT_TRUE(limit.tryTake());  // taken and given back at once
  EXPECT_EQ(limit.open(), 1u);
}

}  // namespace
}  // namespace fernwick
