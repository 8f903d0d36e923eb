#include "tools/admin/chores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/password_hash.h"
#include "db/player_store.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"

namespace fernwick::admin {
namespace {

using db::PlayerStore;
using test::RawDb;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// A store made by the server's own code: ann (saved at 3, -4), Ann (never
// saved) and bob (saved at 0, 0); then closed, as for an offline chore.
class ChoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<PlayerStore> store = open();
    ASSERT_EQ(store->RegisterPlayer("ann", "old").value(), 1);
    ASSERT_EQ(store->RegisterPlayer("Ann", "other").value(), 2);
    ASSERT_EQ(store->RegisterPlayer("bob", "pw").value(), 3);
    ASSERT_TRUE(store->SavePlayerState(1, 3, -4).ok());
    ASSERT_TRUE(store->SavePlayerState(3, 0, 0).ok());
  }

  std::unique_ptr<PlayerStore> open() {
    auto store = PlayerStore::InitDB(path_);
    EXPECT_TRUE(store.ok()) << store.message();
    return std::move(store).value();
  }

  Rows accounts() { return RawDb(path_).rows("SELECT id, username FROM players ORDER BY id"); }
  Rows states() { return RawDb(path_).rows("SELECT player_id, x, y FROM player_states ORDER BY player_id"); }

  TempDir dir_;
  const std::string path_ = dir_.file("fernwick.db");
};

TEST_F(ChoresTest, ListShowsEveryPlayerWithTheirPositionAlsoBesideARunningServer) {
  std::unique_ptr<PlayerStore> server = open();
  Result<std::vector<PlayerRow>> players = listPlayers(path_);
  ASSERT_TRUE(players.ok()) << players.message();
  ASSERT_EQ(players->size(), 3u);
  const PlayerRow& ann = (*players)[0];
  EXPECT_EQ(ann.id, 1);
  EXPECT_EQ(ann.name, "ann");
  EXPECT_TRUE(ann.saved);
  EXPECT_EQ(ann.x, 3);
  EXPECT_EQ(ann.y, -4);
  EXPECT_FALSE(ann.createdAt.empty());
  // Never saved: where the player would start.
  EXPECT_FALSE((*players)[1].saved);
  EXPECT_EQ((*players)[1].x, 5);
  EXPECT_EQ((*players)[1].y, 5);
  EXPECT_TRUE((*players)[2].saved);
  EXPECT_EQ((*players)[2].name, "bob");
}

TEST_F(ChoresTest, ResetPasswordChangesThatAccountAloneAsRegistrationWouldStoreIt) {
  ASSERT_TRUE(resetPassword(path_, "ann", "new secret").ok());
  EXPECT_EQ(RawDb(path_).rows("SELECT password_hash FROM players WHERE id = 1"),
            (Rows{{db::hashPassword("new secret")}}));
  std::unique_ptr<PlayerStore> server = open();
  EXPECT_EQ(server->AuthenticatePlayer("ann", "new secret").value(), 1);
  EXPECT_EQ(server->AuthenticatePlayer("ann", "old").code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(server->AuthenticatePlayer("Ann", "other").value(), 2);
}

TEST_F(ChoresTest, DeleteRemovesTheAccountAndItsPositionAndTheIdIsNotGivenAgain) {
  ASSERT_TRUE(deletePlayer(path_, "ann").ok());
  EXPECT_EQ(accounts(), (Rows{{"2", "Ann"}, {"3", "bob"}}));
  EXPECT_EQ(states(), (Rows{{"3", "0", "0"}}));
  std::unique_ptr<PlayerStore> server = open();
  EXPECT_EQ(server->AuthenticatePlayer("ann", "old").code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(server->RegisterPlayer("ann", "again").value(), 4);
}

TEST_F(ChoresTest, ChangingChoresRefuseAndChangeNothingWhenTheyCannotRunSafely) {
  const Rows before = accounts();
  const std::string hashes = "SELECT password_hash FROM players ORDER BY id";
  const Rows hashesBefore = RawDb(path_).rows(hashes);
  struct Case {
    const char* what;
    std::string db;
    std::string name;
    bool serverRunning;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a server holds the file", path_, "ann", true,
       path_ + " is in use by a running server (or another fernwick-admin); stop it first"},
      {"no such player", path_, "nobody", false, "no player named \"nobody\" in " + path_},
      {"names are exact bytes", path_, "ANN", false, "no player named \"ANN\" in " + path_},
      {"input is never SQL", path_, "x' OR '1'='1", false, "no player named \"x' OR '1'='1\" in " + path_},
      {"a name that would forge a line", path_, "ann\nfernwick-admin: ok", false,
       "no player named \"ann\\nfernwick-admin: ok\" in " + path_},
      {"no store there", dir_.file("missing.db"), "ann", false,
       "no store at " + dir_.file("missing.db") + ": no such file"},
  };
  const std::vector<std::pair<const char*, std::function<Status(const Case&)>>> chores = {
      {"reset-password", [](const Case& c) { return resetPassword(c.db, c.name, "x"); }},
      {"delete", [](const Case& c) { return deletePlayer(c.db, c.name); }},
  };
  for (const auto& [chore, run] : chores) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(chore) + ": " + c.what);
      std::unique_ptr<PlayerStore> server = c.serverRunning ? open() : nullptr;
      Status status = run(c);
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(status.message(), c.error);
      server.reset();
      EXPECT_EQ(accounts(), before);
      EXPECT_EQ(RawDb(path_).rows(hashes), hashesBefore);
    }
  }
  struct stat st {};
  EXPECT_NE(stat(dir_.file("missing.db").c_str(), &st), 0) << "a chore created the missing store";
}

// Every chore on a PostgreSQL URI is refused for now, before any engine is
// asked, with a text that shows no part of the URI.
TEST(Chores, APostgresUriIsRefusedByEveryChore) {
  const std::string uri = "postgresql://admin:secret@localhost/fernwick";
  const std::vector<std::pair<const char*, Status>> cases = {
      {"list", listPlayers(uri).status()},
      {"find", findPlayer(uri, "ann").status()},
      {"reset-password", resetPassword(uri, "ann", "new")},
      {"delete", deletePlayer(uri, "ann")},
  };
  for (const auto& [chore, status] : cases) {
    SCOPED_TRACE(chore);
    EXPECT_EQ(status.code(), StatusCode::kStore);
    EXPECT_EQ(status.message(), "PostgreSQL stores are not built yet");
  }
}

}  // namespace
}  // namespace fernwick::admin
