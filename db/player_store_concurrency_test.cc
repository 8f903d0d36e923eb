#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/player_store.h"
#include "testing/store_backends.h"

namespace fernwick::db {
namespace {

using test::Rows;

constexpr int kThreads = 16;

// The dash keeps pairs apart: (1, 12) gives player-1-12 and (11, 2) gives player-11-2, so no two
// callers compete for a name.
std::string nameFor(int thread, int k) {
  return "player-" + std::to_string(thread) + "-" + std::to_string(k);
}

// Many threads at once on one store of each engine.
class PlayerStoreConcurrency : public test::StoreTest {};

INSTANTIATE_TEST_SUITE_P(Engines, PlayerStoreConcurrency, test::kEngines, test::engineName);

TEST_P(PlayerStoreConcurrency, OneNewNameRegisteredByManyAtOnceGivesOneAccount) {
  std::vector<Result<int64_t>> results(kThreads, Result<int64_t>(0));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = store_->RegisterPlayer("racer", "pw" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();

  int winners = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ++winners;
      EXPECT_EQ(r.value(), 1);
    } else {
      EXPECT_EQ(r.code(), StatusCode::kUserExists);
      EXPECT_EQ(r.message(), ErrUserExists);
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(backend().rows("SELECT count(*) FROM players"), (Rows{{"1"}}));
}

// Each caller's id is its own insert's, never one made on another
// connection; saves of one player handed in one after the other land in
// that order, the newer last.
TEST_P(PlayerStoreConcurrency, ManyNamesAtOnceEachGetTheirOwnIdAndTheNewerSaveWins) {
  constexpr int kPerThread = 30;  // 480 accounts, over more threads than a pool has connections

  std::vector<std::vector<int64_t>> ids(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kPerThread; ++k) {
        auto id = store_->RegisterPlayer(nameFor(t, k), nameFor(t, k));
        ASSERT_TRUE(id.ok()) << id.message();
        ids[t].push_back(id.value());
        EXPECT_TRUE(store_->SavePlayerState(id.value(), t, k).ok());
        EXPECT_TRUE(store_->SavePlayerState(id.value(), t, k + 1000).ok());
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<int64_t> distinct;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), size_t{kPerThread});
    for (int k = 0; k < kPerThread; ++k) {
      const int64_t id = ids[t][k];
      distinct.insert(id);
      EXPECT_EQ(store_->GetUsername(id).value(), nameFor(t, k));
      EXPECT_EQ(store_->AuthenticatePlayer(nameFor(t, k), nameFor(t, k)).value(), id);
      EXPECT_EQ(store_->LoadPlayerState(id).value(), (Position{t, k + 1000}));
    }
  }
  EXPECT_EQ(distinct.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(backend().rows("SELECT count(*) FROM player_states"),
            (Rows{{std::to_string(kThreads * kPerThread)}}));
}

// What a crowd of sessions does at once: register, load, read the name, save
// on leaving. Concurrent writers must wait their turn, never fail because
// another holds the engine's lock, or registrations and saved positions are
// lost.
TEST_P(PlayerStoreConcurrency, ACrowdOfSessionsLosesNoRegistrationAndNoSave) {
  constexpr int kSessions = 200;
  constexpr int kSaves = 4;

  std::vector<int64_t> ids(kSessions, 0);
  std::latch start(kSessions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto id = store_->RegisterPlayer(nameFor(t, 0), "pw");
      ASSERT_TRUE(id.ok()) << id.message();
      ids[t] = id.value();
      auto loaded = store_->LoadPlayerState(id.value());
      EXPECT_TRUE(loaded.ok()) << loaded.message();
      auto name = store_->GetUsername(id.value());
      EXPECT_TRUE(name.ok()) << name.message();
      for (int k = 1; k <= kSaves; ++k) {
        Status saved = store_->SavePlayerState(id.value(), t, k);
        EXPECT_TRUE(saved.ok()) << saved.message();
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int t = 0; t < kSessions; ++t) {
    EXPECT_EQ(store_->LoadPlayerState(ids[t]).value(), (Position{t, kSaves}));
  }
  EXPECT_EQ(store_->saveHealth().kept, 0u);
}

}  // namespace
}  // namespace fernwick::db
