/*
 * Runs backup against a SQLite store that stays open in the same process, standing for a running
 * server. One test copies repeatedly while a thread writes, and looks into each copy through a
 * connection of its own. The other gives backup sources and targets it must refuse, then checks
 * that the files already there survive. The store is open from SetUp to the end of each test, so
 * the server's hold on it is there throughout.
 */
#include "tools/admin/backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/player_store.h"
#include "db/sqlite/sqlite_chores.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "tools/admin/chores.h"

namespace fernwick::admin {
namespace {

using db::inUse;
using db::PlayerStore;
using test::RawDb;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PlayerStore::InitDB(path_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(opened).value();
  }

  TempDir dir_;
  const std::string path_ = dir_.file("fernwick.db");
  const std::string target_ = dir_.file("copy.db");
  std::unique_ptr<PlayerStore> store_;  // the running server's
};

// The server goes on registering and saving all through the copies; each
// copy is whole and sound, no write of the server's fails, and the server
// keeps its hold on the file.
TEST_F(BackupTest, CopiesTheLiveStoreWhileTheServerKeepsWriting) {
  // Gives ids 1 to 200, which the thread saves to and which set the least count a copy may hold.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store_->RegisterPlayer(fmt::format("p{}", i), "pw").ok());
  std::atomic<bool> done{false};
  std::atomic<int> failedWrites{0}, writes{0};
  std::thread server([&] {
    for (int i = 0; !done; ++i) {
      // Every fourth write adds a player and the rest move an existing one: i = 4 registers live4,
      // i = 5 saves (5, -5) for player 6.
      const bool ok = i % 4 == 0 ? store_->RegisterPlayer(fmt::format("live{}", i), "pw").ok()
                                 : store_->SavePlayerState(1 + i % 200, i, -i).ok();
      ++(ok ? writes : failedWrites);
    }
  });
  int64_t lastCount = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Only the first round finds no target; the later ones must replace the copy before.
    Result<BackupReport> report = backup(path_, target_, {.force = round > 0});
    ASSERT_TRUE(report.ok()) << report.message();
    // The server only adds players, so a later copy can never hold fewer.
    EXPECT_GE(report->players, std::max<int64_t>(200, lastCount));
    lastCount = report->players;
    EXPECT_EQ(RawDb(target_).rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(RawDb(target_).rows("SELECT count(*) FROM players"), (Rows{{std::to_string(report->players)}}));
    EXPECT_FALSE(exists(target_ + ".tmp"));
  }
  done = true;
  server.join();
  EXPECT_EQ(failedWrites, 0);
  // Without this the test would pass even if the thread never wrote.
  EXPECT_GT(writes, 0);
  // The copy holds the password hashes: its owner's alone.
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A copy is an ordinary store: the chores and the server open it.
  Result<std::vector<PlayerRow>> players = listPlayers(target_);
  ASSERT_TRUE(players.ok()) << players.message();
  EXPECT_EQ((*players)[0].name, "p0");
  // Closing a file can drop the process's POSIX locks on it, and backup ran in this process. That
  // resetPassword is still refused as in use shows the server's hold survived.
  EXPECT_EQ(inUse(path_).message(), resetPassword(path_, "p0", "x").message());
}

TEST_F(BackupTest, RefusesWhatWouldLoseDataAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(store_->RegisterPlayer("ann", "pw").ok());
  std::ofstream(target_) << "precious";
  std::ofstream(dir_.file("stale.db.tmp")) << "left by a failed run";
  struct Case {
    const char* what;
    std::string db, target;
    BackupOptions options;
    std::string error;
  };
  // The second case passes force so that only the check for the same file can refuse it. The last
  // fails when the temporary file is opened, so its error names copy.db.tmp.
  const std::vector<Case> cases = {
      {"the target exists", path_, target_, {}, target_ + " exists; --force replaces it"},
      {"the target is the store", path_, path_, {.force = true}, path_ + " is the store itself"},
      {"no store there",
       dir_.file("missing.db"),
       dir_.file("new.db"),
       {},
       "no store at " + dir_.file("missing.db") + ": no such file"},
      {"no such directory",
       path_,
       dir_.file("no/such/dir/copy.db"),
       {},
       dir_.file("no/such/dir/copy.db.tmp") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<BackupReport> report = backup(c.db, c.target, c.options);
    EXPECT_FALSE(report.ok());
    EXPECT_EQ(report.message(), c.error);
    EXPECT_FALSE(exists(c.target + ".tmp"));
  }
  EXPECT_EQ(contents(target_), "precious");
  EXPECT_FALSE(exists(dir_.file("new.db")));

  // --force replaces the file; a stale temporary file is replaced too.
  ASSERT_TRUE(backup(path_, target_, {.force = true}).ok());
  EXPECT_EQ(RawDb(target_).rows("SELECT username FROM players"), (Rows{{"ann"}}));
  // Needs no force: only stale.db.tmp exists, not stale.db.
  Result<BackupReport> again = backup(path_, dir_.file("stale.db"));
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->players, 1);
  EXPECT_FALSE(exists(dir_.file("stale.db.tmp")));
}

}  // namespace
}  // namespace fernwick::admin
