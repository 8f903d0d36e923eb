/*
 * Runs the operator's chores (list, find, reset password, delete) against a SQLite file and a
 * PostgreSQL database, each filled with the same three accounts. The fixtures build their store
 * through PlayerStore, the tests then call the chores on its path or URI, and the result is read
 * back as raw rows, through PlayerStore's logins and registrations, or both. The file fixture
 * closes its store after setup because the changing chores refuse a file that a server holds; the
 * PostgreSQL fixture keeps its store open in server_. Failures are tables of inputs and expected
 * messages, run against a second table of chores.
 */
#include "tools/admin/chores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/password_hash.h"
#include "db/player_store.h"
#include "db/store_uri.h"
#include "testing/postgres_server.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "tools/admin/postgres_test_support.h"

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
  // The ids are asserted because the tests name accounts by number: ann is 1, Ann 2, bob 3. The
  // local store closes when SetUp returns, so the file is free before the test body starts.
  void SetUp() override {
    std::unique_ptr<PlayerStore> store = open();
    ASSERT_EQ(store->RegisterPlayer("ann", "old").value(), 1);
    ASSERT_EQ(store->RegisterPlayer("Ann", "other").value(), 2);
    ASSERT_EQ(store->RegisterPlayer("bob", "pw").value(), 3);
    ASSERT_TRUE(store->SavePlayerState(1, 3, -4).ok());
    // Position 0, 0 is a saved one, unlike Ann's, who has no row in player_states at all.
    ASSERT_TRUE(store->SavePlayerState(3, 0, 0).ok());
  }

  // How long the file counts as held by a server is decided by the caller, who owns the returned
  // store.
  std::unique_ptr<PlayerStore> open() {
    auto store = PlayerStore::InitDB(path_);
    EXPECT_TRUE(store.ok()) << store.message();
    return std::move(store).value();
  }

  // Each call opens the file for one query and closes it at the end of the statement. Values come
  // back as text, so id 2 compares as "2", and ORDER BY fixes the order that comparing Rows
  // depends on.
  Rows accounts() { return RawDb(path_).rows("SELECT id, username FROM players ORDER BY id"); }
  Rows states() { return RawDb(path_).rows("SELECT player_id, x, y FROM player_states ORDER BY player_id"); }

  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before it.
  const std::string path_ = dir_.file("fernwick.db");
};

TEST_F(ChoresTest, ListShowsEveryPlayerWithTheirPositionAlsoBesideARunningServer) {
  // Held open to the end of the test: listing only reads, so it must work on a file in use.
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
  // bob was saved at 0, 0, so the flag cannot be taken from the coordinates being non-zero.
  EXPECT_TRUE((*players)[2].saved);
  EXPECT_EQ((*players)[2].name, "bob");
}

TEST_F(ChoresTest, ResetPasswordChangesThatAccountAloneAsRegistrationWouldStoreIt) {
  ASSERT_TRUE(resetPassword(path_, "ann", "new secret").ok());
  EXPECT_EQ(RawDb(path_).rows("SELECT password_hash FROM players WHERE id = 1"),
            (Rows{{db::hashPassword("new secret")}}));
  // Opened only after the chore, which would refuse the file while this store had it.
  std::unique_ptr<PlayerStore> server = open();
  EXPECT_EQ(server->AuthenticatePlayer("ann", "new secret").value(), 1);
  EXPECT_EQ(server->AuthenticatePlayer("ann", "old").code(), StatusCode::kInvalidCredentials);
  // Ann differs from ann by case alone; her old password still working shows that the update
  // matched the exact name.
  EXPECT_EQ(server->AuthenticatePlayer("Ann", "other").value(), 2);
}

TEST_F(ChoresTest, DeleteRemovesTheAccountAndItsPositionAndTheIdIsNotGivenAgain) {
  ASSERT_TRUE(deletePlayer(path_, "ann").ok());
  EXPECT_EQ(accounts(), (Rows{{"2", "Ann"}, {"3", "bob"}}));
  // ann's row went with her account, and Ann never had one, which leaves bob's.
  EXPECT_EQ(states(), (Rows{{"3", "0", "0"}}));
  std::unique_ptr<PlayerStore> server = open();
  EXPECT_EQ(server->AuthenticatePlayer("ann", "old").code(), StatusCode::kInvalidCredentials);
  // Ids 1 to 3 have been given, so the new ann gets 4 and not the freed 1.
  EXPECT_EQ(server->RegisterPlayer("ann", "again").value(), 4);
}

// Two chores times six cases make twelve runs on one store. They can share it because no run may
// change anything; a change made by one would show in its own comparison with the rows taken at
// the start.
TEST_F(ChoresTest, ChangingChoresRefuseAndChangeNothingWhenTheyCannotRunSafely) {
  const Rows before = accounts();
  const std::string hashes = "SELECT password_hash FROM players ORDER BY id";
  // Kept apart from the accounts because accounts() leaves the hash out, and a wrongful reset
  // would show nowhere else.
  const Rows hashesBefore = RawDb(path_).rows(hashes);
  struct Case {
    const char* what;
    std::string db;
    std::string name;
    // When true, the loop holds a store open on path_ while the chore runs.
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
  // The lambdas give chores with different parameters one signature, so that a single loop can run
  // them all.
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
      // The held store is closed before the rows are read back, so the comparison sees the file
      // with no server on it.
      server.reset();
      EXPECT_EQ(accounts(), before);
      EXPECT_EQ(RawDb(path_).rows(hashes), hashesBefore);
    }
  }
  // SQLite by default creates a missing file when it opens one, so a chore that opened the path
  // without looking first would leave a file behind.
  struct stat st {};
  EXPECT_NE(stat(dir_.file("missing.db").c_str(), &st), 0) << "a chore created the missing store";
}

// The same store made on PostgreSQL by the server's own code, its URI
// carrying a password that no message may show. The chores run beside a
// server's store there: nothing holds the database for one.
class PostgresChoresTest : public test::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // looked for here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string conninfo = postgres().freshDatabase();
    ASSERT_FALSE(conninfo.empty());
    uri_ = postgresUri(conninfo, "secret");
    server_ = open();
    // open() gives null when the store cannot be opened; stopping here keeps the lines below from
    // using it.
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(server_->RegisterPlayer("ann", "old").value(), 1);
    ASSERT_EQ(server_->RegisterPlayer("Ann", "other").value(), 2);
    ASSERT_EQ(server_->RegisterPlayer("bob", "pw").value(), 3);
    ASSERT_TRUE(server_->SavePlayerState(1, 3, -4).ok());
    ASSERT_TRUE(server_->SavePlayerState(3, 0, 0).ok());
  }

  std::unique_ptr<PlayerStore> open() {
    auto store = PlayerStore::InitDB(uri_);
    EXPECT_TRUE(store.ok()) << store.message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // Read on a connection other than server_'s, so the rows are those already committed.
  Rows table(std::string_view sql) { return postgresRows(uri_, sql); }
  // Unlike the file fixture's accounts(), this includes the hash, so one comparison also catches a
  // changed password.
  Rows accounts() { return table("SELECT id, username, password_hash FROM players ORDER BY id"); }
  Rows states() { return table("SELECT player_id, x, y FROM player_states ORDER BY player_id"); }

  std::string uri_;
  std::unique_ptr<PlayerStore> server_;
};

TEST_F(PostgresChoresTest, ListShowsEveryPlayerAsTheFileStoreDoes) {
  Result<std::vector<PlayerRow>> players = listPlayers(uri_);
  ASSERT_TRUE(players.ok()) << players.message();
  ASSERT_EQ(players->size(), 3u);
  const std::vector<std::tuple<int64_t, std::string, int64_t, int64_t, bool>> expected = {
      {1, "ann", 3, -4, true}, {2, "Ann", 5, 5, false}, {3, "bob", 0, 0, true}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const PlayerRow& p = (*players)[i];
    EXPECT_EQ(std::tuple(p.id, p.name, p.x, p.y, p.saved), expected[i]);
    // The timestamp text of the SQLite store: UTC, "+00:00".
    EXPECT_TRUE(p.createdAt.size() >= 25 && p.createdAt[10] == ' ' && p.createdAt.ends_with("+00:00"))
        << p.createdAt;
  }
}

TEST_F(PostgresChoresTest, ResetPasswordAndDeleteChangeOneAccountBesideARunningServer) {
  ASSERT_TRUE(resetPassword(uri_, "ann", "new secret").ok());
  EXPECT_EQ(table("SELECT password_hash FROM players WHERE id = 1"),
            (Rows{{db::hashPassword("new secret")}}));
  // server_ was open before the reset, so this also shows that a running server takes up a
  // password changed behind it.
  EXPECT_EQ(server_->AuthenticatePlayer("ann", "new secret").value(), 1);
  EXPECT_EQ(server_->AuthenticatePlayer("ann", "old").code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(server_->AuthenticatePlayer("Ann", "other").value(), 2);

  ASSERT_TRUE(deletePlayer(uri_, "ann").ok());
  EXPECT_EQ(table("SELECT id, username FROM players ORDER BY id"), (Rows{{"2", "Ann"}, {"3", "bob"}}));
  EXPECT_EQ(states(), (Rows{{"3", "0", "0"}}));
  EXPECT_EQ(server_->AuthenticatePlayer("ann", "new secret").code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(server_->RegisterPlayer("ann", "again").value(), 4);
}

TEST_F(PostgresChoresTest, FailuresChangeNothingAndNeverShowThePassword) {
  const Rows before = accounts();
  const std::string shown = db::displayStore(uri_);
  // A host that begins with a slash names a socket directory; this one does not exist, so
  // connecting fails without any network. The URI carries the password the messages are searched
  // for.
  const std::string nowhere = "postgresql://fernwick:secret@/x?host=/nonexistent-fernwick-dir";
  struct Case {
    const char* what;
    std::string db;
    std::string name;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"no such player", uri_, "nobody", "no player named \"nobody\" in " + shown},
      {"names are exact bytes", uri_, "ANN", "no player named \"ANN\" in " + shown},
      {"input is never SQL", uri_, "x' OR '1'='1", "no player named \"x' OR '1'='1\" in " + shown},
      {"a name that would forge a line", uri_, "ann\nfernwick-admin: ok",
       "no player named \"ann\\nfernwick-admin: ok\" in " + shown},
      {"no server there", nowhere, "ann", db::displayStore(nowhere) + ": connection to server on socket..."},
  };
  const std::vector<std::pair<const char*, std::function<Status(const Case&)>>> chores = {
      {"find", [](const Case& c) { return findPlayer(c.db, c.name).status(); }},
      {"reset-password", [](const Case& c) { return resetPassword(c.db, c.name, "x"); }},
      {"delete", [](const Case& c) { return deletePlayer(c.db, c.name); }},
  };
  for (const auto& [chore, run] : chores) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(chore) + ": " + c.what);
      Status status = run(c);
      EXPECT_FALSE(status.ok());
      // The end of a connection error is the client library's own wording, so such a case drops
      // its three dots and compares only the start.
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(status.message().starts_with(c.error.substr(0, c.error.size() - 3))) << status.message();
      } else {
        EXPECT_EQ(status.message(), c.error);
      }
      EXPECT_EQ(status.message().find("secret"), std::string::npos) << status.message();
      // The client library's messages can contain line breaks, as can a player's name; the chores
      // must report either on one line.
      EXPECT_EQ(status.message().find('\n'), std::string::npos) << status.message();
      EXPECT_EQ(accounts(), before);
    }
  }
  // Listing takes no name and returns rows, so it does not fit the table of chores and is tried by
  // itself.
  Result<std::vector<PlayerRow>> none = listPlayers(nowhere);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.message().find("secret"), std::string::npos) << none.message();
}

}  // namespace
}  // namespace fernwick::admin
