// fernwick-admin migrate: a SQLite file copied into a private PostgreSQL
// server (testing/postgres_server.h), then used there through the store's
// interface as a server would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/password_hash.h"
#include "db/player_store.h"
#include "db/store_uri.h"
#include "db/timestamp_text.h"
#include "testing/postgres_server.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "tools/admin/chores.h"
#include "tools/admin/postgres_test_support.h"

namespace fernwick::admin {
namespace {

using db::PlayerStore;
using test::RawDb;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// 2025-03-07 18:04:05 UTC, and a step of whole microseconds, in nanoseconds.
constexpr int64_t kMarch7 = 1741370645'000'000'000;
// One second and 7 microseconds, so that each account has a moment and a fraction of its own:
// account 3 is registered 3.000021 seconds after kMarch7. A step finer than a microsecond would be
// rounded by the target, and the two listings would differ.
constexpr int64_t kOneSecondAndAFew = 1'000'007'000;

// Accounts written straight into the file, as many as a test needs: the
// server's schema, real hashes ("pw" + the id), moments in the store's text
// to the microsecond (what timestamptz keeps), a position for every other
// account.
void fillFile(const std::string& path, int accounts) {
  { ASSERT_TRUE(PlayerStore::InitDB(path).ok()); }
  // One transaction around all the inserts; SQLite would otherwise commit each of them separately,
  // which is slow for thousands of rows.
  std::string sql = "BEGIN;";
  for (int id = 1; id <= accounts; ++id) {
    sql += fmt::format(
        "INSERT INTO players (id, username, password_hash, created_at) VALUES "
        "({0}, 'player{0}', '{1}', '{2}');",
        id, db::hashPassword(fmt::format("pw{}", id)), db::timestampText(kMarch7 + id * kOneSecondAndAFew));
    // Even ids get the position (id, -id), so account 4 stands at 4, -4, while odd ids have no
    // row. A file of three accounts therefore holds one position, that of account 2.
    if (id % 2 == 0) {
      sql += fmt::format(
          "INSERT INTO player_states (player_id, x, y, last_seen) VALUES ({0}, {0}, -{0}, "
          "'2025-03-08 09:00:00.25+00:00');",
          id);
    }
  }
  // The connection is a temporary that closes with this statement, leaving the file free for
  // migrate.
  RawDb(path).exec(sql + "COMMIT;");
}

// Turns the rows into tuples, which compare with ==. As listPlayers takes a path or a URI, the
// source and the target can be read the same way and held against each other.
std::vector<std::tuple<int64_t, std::string, int64_t, int64_t, bool, std::string>> listed(
    const std::string& db) {
  Result<std::vector<PlayerRow>> players = listPlayers(db);
  EXPECT_TRUE(players.ok()) << players.message();
  std::vector<std::tuple<int64_t, std::string, int64_t, int64_t, bool, std::string>> out;
  // After a failed listing the loop runs over an empty vector, so the failure is recorded above
  // and the missing value is never touched.
  for (const PlayerRow& p : players.ok() ? *players : std::vector<PlayerRow>{})
    out.emplace_back(p.id, p.name, p.x, p.y, p.saved, p.createdAt);
  return out;
}

class MigrateTest : public test::PostgresTest {
 protected:
  // Gives each test a database but opens no store in it, so migrate meets it untouched unless the
  // test calls openTarget() first.
  void SetUp() override {
    PostgresTest::SetUp();
    // The base SetUp cannot end this one by skipping or failing, so both are checked before
    // postgres() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string conninfo = postgres().freshDatabase();
    ASSERT_FALSE(conninfo.empty());
    uri_ = postgresUri(conninfo, "secret");
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  // The store stays open for as long as they keep it.
  std::unique_ptr<PlayerStore> openTarget() {
    auto store = PlayerStore::InitDB(uri_);
    EXPECT_TRUE(store.ok()) << store.message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  Rows targetRows(std::string_view sql) { return postgresRows(uri_, sql); }

  TempDir dir_;
  const std::string file_ = dir_.file("fernwick.db");
  std::string uri_;
};

// The file's sequence is set to 10005, five above the last account, as if later accounts had been
// deleted. The first registration after the copy must then give 10006; counting from the highest
// id present would give 10001.
TEST_F(MigrateTest, TenThousandAccountsArriveWhole) {
  constexpr int kAccounts = 10'000;
  fillFile(file_, kAccounts);
  // The highest id ever given is above the last account's: it was deleted.
  RawDb(file_).exec("UPDATE sqlite_sequence SET seq = 10005 WHERE name = 'players'");

  // Only the copy is timed, not the filling of the file or the checks, and on a clock that is not
  // affected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  Result<MigrateReport> done = migrate(file_, uri_, {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(done->accounts, kAccounts);
  EXPECT_EQ(done->positions, kAccounts / 2);
  EXPECT_LT(took, std::chrono::seconds(20));

  // Ids, names, positions and moments of registration, row for row.
  EXPECT_EQ(listed(uri_), listed(file_));
  std::unique_ptr<PlayerStore> store = openTarget();
  ASSERT_NE(store, nullptr);
  // The first and last accounts and two neighbours in the middle, both odd and even: 4999 must
  // load the starting position 5, 5, and 5000 its saved 5000, -5000.
  for (const int id : {1, 2, 4999, 5000, kAccounts}) {
    SCOPED_TRACE(id);
    const std::string name = fmt::format("player{}", id);
    EXPECT_EQ(store->AuthenticatePlayer(name, fmt::format("pw{}", id)).value(), id);
    // This is the next account's password, so hashes that had slipped by one row would be caught.
    EXPECT_EQ(store->AuthenticatePlayer(name, fmt::format("pw{}", id + 1)).code(),
              StatusCode::kInvalidCredentials);
    EXPECT_EQ(store->GetUsername(id).value(), name);
    const db::Position expected = id % 2 == 0 ? db::Position{id, -id} : db::Position{5, 5};
    EXPECT_EQ(store->LoadPlayerState(id).value(), expected);
  }
  // The server compares the moments itself, so the session's time zone and text format do not
  // matter; "t" is PostgreSQL's text for true.
  EXPECT_EQ(
      targetRows("SELECT last_seen = '2025-03-08 09:00:00.25+00' FROM player_states WHERE player_id = 2"),
      (Rows{{"t"}}));
  // No id given before is given again.
  EXPECT_EQ(store->RegisterPlayer("newcomer", "pw").value(), 10006);
  // The file is as it was.
  EXPECT_EQ(RawDb(file_).rows("SELECT count(*) FROM players"), (Rows{{"10000"}}));
}

TEST_F(MigrateTest, ATargetWithAccountsIsRefusedUnlessToldAndThenAClashCopiesNothing) {
  fillFile(file_, 3);
  {
    std::unique_ptr<PlayerStore> target = openTarget();
    ASSERT_NE(target, nullptr);
    // carol takes id 1, which player1 has in the file. The names differ, so the clash below is
    // over the id alone.
    ASSERT_EQ(target->RegisterPlayer("carol", "c").value(), 1);
  }
  const std::string shown = db::displayStore(uri_);
  const Rows before = targetRows("SELECT id, username FROM players ORDER BY id");

  Result<MigrateReport> refused = migrate(file_, uri_, {});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), shown +
                                   " already holds 1 accounts; nothing copied (--into-nonempty copies beside "
                                   "them, refusing any id or name already there)");
  // Told, the clash of id 1 (player1 here, carol there) refuses it all.
  Result<MigrateReport> clash = migrate(file_, uri_, {.intoNonEmpty = true});
  EXPECT_FALSE(clash.ok());
  // The start and the end are checked separately because the words between them are PostgreSQL's
  // own.
  EXPECT_TRUE(clash.message().starts_with(shown + ": cannot copy account 1 \"player1\": duplicate key"))
      << clash.message();
  EXPECT_TRUE(clash.message().ends_with("; nothing copied")) << clash.message();
  // Accounts 2 and 3 clash with nothing and are still not there: one refused row undoes the whole
  // copy.
  EXPECT_EQ(targetRows("SELECT id, username FROM players ORDER BY id"), before);
  EXPECT_EQ(targetRows("SELECT count(*) FROM player_states"), (Rows{{"0"}}));
}

TEST_F(MigrateTest, IntoATargetWithoutClashesNewIdsComeAfterBoth) {
  fillFile(file_, 3);
  {
    std::unique_ptr<PlayerStore> target = openTarget();
    ASSERT_NE(target, nullptr);
    // These take ids 1 to 5. Deleting the first four leaves dave at 5 and makes room for the
    // file's 1 to 3.
    for (const char* name : {"x1", "x2", "x3", "x4", "dave"})
      ASSERT_TRUE(target->RegisterPlayer(name, "d").ok());
  }
  for (const char* name : {"x1", "x2", "x3", "x4"}) ASSERT_TRUE(deletePlayer(uri_, name).ok());
  Result<MigrateReport> done = migrate(file_, uri_, {.intoNonEmpty = true});
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(done->accounts, 3);
  EXPECT_EQ(targetRows("SELECT id, username FROM players ORDER BY id"),
            (Rows{{"1", "player1"}, {"2", "player2"}, {"3", "player3"}, {"5", "dave"}}));
  std::unique_ptr<PlayerStore> target = openTarget();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->AuthenticatePlayer("dave", "d").value(), 5);
  EXPECT_EQ(target->AuthenticatePlayer("player3", "pw3").value(), 3);
  // The target has given ids up to 5 and the file up to 3, and the higher one counts. Going on
  // from the file's would give 4 and then run into dave's 5.
  EXPECT_EQ(target->RegisterPlayer("eve", "e").value(), 6);
}

TEST_F(MigrateTest, RowsTheTargetCannotHoldOrAFileInUseCopyNothing) {
  fillFile(file_, 3);
  // PostgreSQL's text holds no NUL byte and only UTF-8; SQLite's holds any bytes.
  const std::vector<std::pair<std::string, std::string>> unfit = {
      {"6e756c006279746573", "\"nul\\x00bytes\": invalid byte sequence for encoding \"UTF8\": 0x00"},
      {"6c6174696eff31", "\"latin\\xff1\": invalid byte sequence for encoding \"UTF8\": 0xff"},
  };
  for (const auto& [hex, why] : unfit) {
    SCOPED_TRACE(hex);
    // The cast stores the bytes as text unchanged, including those that could not be written in a
    // quoted literal.
    RawDb(file_).exec("INSERT INTO players (id, username, password_hash, created_at) VALUES (4, CAST(X'" +
                      hex + "' AS TEXT), 'h', '2025-03-07 18:04:05+00:00')");
    Result<MigrateReport> refused = migrate(file_, uri_, {});
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(),
              db::displayStore(uri_) + ": cannot copy account 4 " + why + "; nothing copied");
    // Accounts 1 to 3 could be copied, but none of them stays once account 4 is refused.
    EXPECT_EQ(targetRows("SELECT count(*) FROM players"), (Rows{{"0"}}));
    // Frees id 4 for the next pair and leaves the file fit for the copy at the end of the test.
    RawDb(file_).exec("DELETE FROM players WHERE id = 4");
  }

  struct Case {
    const char* what;
    std::string from, to;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  const std::string missing = dir_.file("missing.db");
  const std::string nowhere = "postgresql://fernwick:secret@/x?host=/nonexistent-fernwick-dir";
  const std::vector<Case> cases = {
      {"no file", missing, uri_, "no store at " + missing + ": no such file"},
      {"into a file", file_, dir_.file("other.db"),
       "migrate copies a SQLite file (--from PATH) into PostgreSQL (--to postgresql://...)"},
      {"from PostgreSQL", uri_, uri_,
       "migrate copies a SQLite file (--from PATH) into PostgreSQL (--to postgresql://...)"},
      {"no server there", file_, nowhere, db::displayStore(nowhere) + ": connection to server on socket..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<MigrateReport> failed = migrate(c.from, c.to, {});
    ASSERT_FALSE(failed.ok());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(failed.message().starts_with(c.error.substr(0, c.error.size() - 3))) << failed.message();
    } else {
      EXPECT_EQ(failed.message(), c.error);
    }
    EXPECT_EQ(failed.message().find("secret"), std::string::npos);
  }
  {
    // A server on the file would go on saving where the copy never looks.
    auto server = PlayerStore::InitDB(file_);
    // The store lives until the end of this block, so the file is free again for the last migrate.
    ASSERT_TRUE(server.ok());
    Result<MigrateReport> inUse = migrate(file_, uri_, {});
    EXPECT_EQ(inUse.message(),
              file_ + " is in use by a running server (or another fernwick-admin); stop it first");
  }
  EXPECT_EQ(targetRows("SELECT count(*) FROM players"), (Rows{{"0"}}));
  // The same file and target now succeed without intoNonEmpty, which shows that the refusals left
  // no accounts behind and no hold on the file.
  ASSERT_TRUE(migrate(file_, uri_, {}).ok());
  EXPECT_EQ(targetRows("SELECT count(*) FROM players"), (Rows{{"3"}}));
}

}  // namespace
}  // namespace fernwick::admin
