/*
 * Runs many threads against one PlayerStore on a temporary database and checks both what each
 * caller got back and what is stored afterwards. A latch releases the threads of a test together,
 * so that their calls overlap and compete for the store's one writer. Each thread writes only its
 * own slot of a vector sized beforehand, which needs no lock, and the main thread reads the slots
 * only after joining them all.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "db/player_store.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"

namespace fernwick::db {
namespace {

constexpr int kThreads = 16;

// The dash keeps pairs apart: (1, 12) gives player-1-12 and (11, 2) gives player-11-2, so no two
// callers compete for a name.
std::string nameFor(int thread, int k) {
  return "player-" + std::to_string(thread) + "-" + std::to_string(k);
}

TEST(PlayerStoreConcurrency, OneNewNameRegisteredByManyAtOnceGivesOneAccount) {
  test::TempDir dir;
  auto store = PlayerStore::InitDB(dir.file("fernwick.db"));
  ASSERT_TRUE(store.ok()) << store.message();

  // The placeholder 0 fails the check for id 1 below, so a slot left unwritten cannot pass for the
  // winner.
  std::vector<Result<int64_t>> results(kThreads, Result<int64_t>(0));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = store.value()->RegisterPlayer("racer", "pw" + std::to_string(i));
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
  EXPECT_EQ(test::RawDb(dir.file("fernwick.db")).rows("SELECT count(*) FROM players"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

// Each caller's id is its own insert's, never one made on another connection.
TEST(PlayerStoreConcurrency, ManyNamesAtOnceEachGetTheirOwnId) {
  test::TempDir dir;
  auto store = PlayerStore::InitDB(dir.file("fernwick.db"));
  ASSERT_TRUE(store.ok()) << store.message();
  constexpr int kPerThread = 8;

  std::vector<std::vector<int64_t>> ids(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kPerThread; ++k) {
        auto id = store.value()->RegisterPlayer(nameFor(t, k), "pw");
        EXPECT_TRUE(id.ok()) << id.message();
        ids[t].push_back(id.value());
        // The position repeats thread and round, so an id mixed up with another caller's shows
        // when it is read back.
        EXPECT_TRUE(store.value()->SavePlayerState(id.value(), t, k).ok());
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) {
      const int64_t id = ids[t][k];
      EXPECT_EQ(store.value()->GetUsername(id).value(), nameFor(t, k));
      EXPECT_EQ(store.value()->LoadPlayerState(id).value(), (Position{t, k}));
    }
  }
}

// What a crowd of sessions does at once: register, load, read the name, save
// on leaving. Concurrent writers must wait their turn, never fail with
// "database is locked", or registrations and saved positions are lost.
TEST(PlayerStoreConcurrency, ACrowdOfSessionsLosesNoRegistrationAndNoSave) {
  test::TempDir dir;
  auto store = PlayerStore::InitDB(dir.file("fernwick.db"));
  ASSERT_TRUE(store.ok()) << store.message();
  constexpr int kSessions = 200;
  constexpr int kSaves = 4;

  std::vector<int64_t> ids(kSessions, 0);
  std::latch start(kSessions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto id = store.value()->RegisterPlayer(nameFor(t, 0), "pw");
      // A failure here ends only this thread's lambda. Its id stays 0, and the last check then
      // finds the start position (5, 5), which never equals (t, 4).
      ASSERT_TRUE(id.ok()) << id.message();
      ids[t] = id.value();
      auto loaded = store.value()->LoadPlayerState(id.value());
      EXPECT_TRUE(loaded.ok()) << loaded.message();
      auto name = store.value()->GetUsername(id.value());
      EXPECT_TRUE(name.ok()) << name.message();
      // One player's saves run in sequence, each durable before the next, so the last must win:
      // session 7 ends at (7, 4).
      for (int k = 1; k <= kSaves; ++k) {
        Status saved = store.value()->SavePlayerState(id.value(), t, k);
        EXPECT_TRUE(saved.ok()) << saved.message();
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int t = 0; t < kSessions; ++t) {
    EXPECT_EQ(store.value()->LoadPlayerState(ids[t]).value(), (Position{t, kSaves}));
  }
}

}  // namespace
}  // namespace fernwick::db
