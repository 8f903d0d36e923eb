#include "server/net/pre_login_gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fernwick {
namespace {

using Refusal = PreLoginGate::Refusal;

TEST(PreLoginGate, OneKeyHoldsAtMostItsPlacesAndEveryKeyTogetherTheShare) {
  PreLoginGate gate(2, 3);
  Refusal why{};
  auto a1 = gate.tryEnter("a", why);
  auto a2 = gate.tryEnter("a", why);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(gate.tryEnter("a", why));
  EXPECT_EQ(why, Refusal::kAddress);
  // Another key still finds room, until the share is full: then every key
  // is refused, its own places notwithstanding.
  auto b1 = gate.tryEnter("b", why);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(gate.tryEnter("c", why));
  EXPECT_EQ(why, Refusal::kShare);
  EXPECT_EQ(gate.held(), 3u);

  // A place given back, by release or by its end, is free again for any key.
  a1->release();
  a1->release();  // once only
  EXPECT_EQ(gate.heldBy("a"), 1u);
  auto c1 = gate.tryEnter("c", why);
  ASSERT_TRUE(c1);
  c1.reset();
  b1.reset();
  EXPECT_EQ(gate.heldBy("b"), 0u);
  EXPECT_EQ(gate.held(), 1u);
  auto a3 = gate.tryEnter("a", why);
  ASSERT_TRUE(a3);
  EXPECT_FALSE(gate.tryEnter("a", why));

  // Moved, a place is held once; it may outlive its gate.
  PreLoginGate::Place moved = std::move(*a3);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(gate.held(), 2u);
  {
    PreLoginGate lasting(1, 1);
    moved = std::move(*lasting.tryEnter("x", why));
  }
  EXPECT_EQ(gate.held(), 1u);
}

TEST(PreLoginGate, TheShareOfACapLeavesRoomForAtLeastOne) {
  struct Case {
    size_t cap, share;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{1920, 960}, Case{19872, 9936}}) {
    EXPECT_EQ(preLoginShareOf(c.cap), c.share) << c.cap;
  }
}

TEST(PreLoginGate, PlacesTakenAndGivenBackOnManyThreadsAllComeBack) {
  PreLoginGate gate(8, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&gate, t] {
      const std::string key = "k" + std::to_string(t % 3);
      for (int i = 0; i < 2000; ++i) {
        Refusal why{};
        auto place = gate.tryEnter(key, why);
        if (place) {
          EXPECT_LE(gate.heldBy(key), 8u);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(gate.held(), 0u);
  EXPECT_EQ(gate.heldBy("k0"), 0u);
}

}  // namespace
}  // namespace fernwick
