/*
 * Tests the file lock through a probe that tries the exclusive hold and drops it again, so a
 * refused probe means that someone holds the file. Stores opened by InitDB supply the shared
 * holds, and tryExclusive the chore's. Each test works on a file in its own TempDir, which is
 * declared first and so outlives the stores and locks on it.
 */
#include "db/sqlite/store_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/player_store.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"

namespace fernwick::db {
namespace {

using namespace std::chrono_literals;
using test::RawDb;
using test::TempDir;

// True while nothing else holds the file (the probe lets go at once).
bool free(const std::string& path) {
  Result<std::optional<StoreLock>> probe = StoreLock::tryExclusive(path);
  EXPECT_TRUE(probe.ok()) << probe.message();
  return probe.ok() && probe->has_value();
}

TEST(StoreLock, AStoreHoldsItsFileUntilItIsGoneAndSharesItWithAnother) {
  TempDir dir;
  const std::string path = dir.file("fernwick.db");
  auto first = PlayerStore::InitDB(path);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_FALSE(free(path));
  {
    auto second = PlayerStore::InitDB(path);  // a second shared hold, not a wait
    ASSERT_TRUE(second.ok()) << second.message();
    ASSERT_TRUE((*second)->RegisterPlayer("ann", "pw").ok());
  }
  // The second one's going left the first one's hold alone.
  EXPECT_FALSE(free(path));
  // Id 2 shows that ann, added through the second store, went into the same file.
  EXPECT_EQ((*first)->RegisterPlayer("bob", "pw").value(), 2);
  // Destroys the store inside the Result, and its hold with it.
  first->reset();
  EXPECT_TRUE(free(path));
}

TEST(StoreLock, AnExclusiveHoldTellsWhatItMeets) {
  TempDir dir;
  const std::string path = dir.file("fernwick.db");
  Result<std::optional<StoreLock>> missing = StoreLock::tryExclusive(path);
  EXPECT_EQ(missing.code(), StatusCode::kNotFound);
  EXPECT_EQ(missing.message(), "no such file or directory");

  // Creates the file, which tryExclusive would not do; the temporary is gone before the lock is
  // taken.
  RawDb(path).exec("CREATE TABLE t (x)");
  Result<std::optional<StoreLock>> chore = StoreLock::tryExclusive(path);
  ASSERT_TRUE(chore.ok() && chore->has_value());
  EXPECT_TRUE((*chore)->held());
  EXPECT_FALSE(free(path));  // a second chore is refused
  // A store that cannot wait long enough opens without a hold.
  StoreLock impatient = StoreLock::share(path, 30ms);
  EXPECT_FALSE(impatient.held());
  chore->reset();
  EXPECT_TRUE(free(path));
}

TEST(StoreLock, AStoreWaitsForAChoreToFinishThenHoldsTheFile) {
  TempDir dir;
  const std::string path = dir.file("fernwick.db");
  RawDb(path).exec("CREATE TABLE t (x)");
  Result<std::optional<StoreLock>> chore = StoreLock::tryExclusive(path);
  ASSERT_TRUE(chore.ok() && chore->has_value());
  std::atomic<bool> released{false};
  std::thread finisher([&] {
    std::this_thread::sleep_for(200ms);
    // Set before the reset: the other way round, InitDB could return between the two and waited
    // would read false.
    released = true;
    chore->reset();
  });
  auto store = PlayerStore::InitDB(path);
  // Read before the join, after which it would be true whatever InitDB did.
  const bool waited = released;
  finisher.join();
  ASSERT_TRUE(store.ok()) << store.message();
  EXPECT_TRUE(waited) << "the store opened while the chore still held the file";
  EXPECT_FALSE(free(path));
  EXPECT_EQ((*store)->RegisterPlayer("ann", "pw").value(), 1);
}

}  // namespace
}  // namespace fernwick::db
