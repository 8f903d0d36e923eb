#include "db/player_store.h"
#include "db/store_uri.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/password_hash.h"
#include "db/save_keeper.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"

namespace fernwick::db {
namespace {

using test::RawDb;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

constexpr int64_t kSecond = 1'000'000'000;
// 2025-03-07 18:04:05 UTC.
constexpr int64_t kMarch7 = 1741370645 * kSecond;

class PlayerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open(); }

  std::unique_ptr<PlayerStore> open() {
    auto result = PlayerStore::InitDB(path_, [this] { return wallNanos_; });
    EXPECT_TRUE(result.ok()) << result.message();
    return std::move(result.value());
  }

  TempDir dir_;
  const std::string path_ = dir_.file("fernwick.db");
  int64_t wallNanos_ = kMarch7;
  std::unique_ptr<PlayerStore> store_;
};

TEST_F(PlayerStoreTest, FirstStartCreatesBothTablesAndReopeningLosesNothing) {
  EXPECT_EQ(RawDb(path_).rows("SELECT name FROM sqlite_master WHERE name LIKE 'player%' "
                              "AND type = 'table' ORDER BY name"),
            (Rows{{"player_states"}, {"players"}}));

  ASSERT_EQ(store_->RegisterPlayer("alice", "pw").value(), 1);
  ASSERT_TRUE(store_->SavePlayerState(1, 7, -3).ok());
  store_ = open();  // the file is there now: nothing in it changes

  EXPECT_EQ(store_->AuthenticatePlayer("alice", "pw").value(), 1);
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{7, -3}));
  EXPECT_EQ(store_->RegisterPlayer("bob", "pw").value(), 2);
}

TEST_F(PlayerStoreTest, IdsStartAtOneAndRise) {
  EXPECT_EQ(store_->RegisterPlayer("alice", "a").value(), 1);
  EXPECT_EQ(store_->RegisterPlayer("bob", "b").value(), 2);
  EXPECT_EQ(store_->AuthenticatePlayer("bob", "b").value(), 2);
  EXPECT_EQ(store_->GetUsername(1).value(), "alice");
}

TEST_F(PlayerStoreTest, TakenNameIsRefusedAndWritesNothing) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "first").ok());
  auto again = store_->RegisterPlayer("alice", "second");
  EXPECT_EQ(again.code(), StatusCode::kUserExists);
  EXPECT_EQ(again.message(), ErrUserExists);

  EXPECT_EQ(RawDb(path_).rows("SELECT id, username, password_hash FROM players"),
            (Rows{{"1", "alice", hashPassword("first")}}));
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "first").value(), 1);
}

TEST_F(PlayerStoreTest, NamesAreComparedByteForByteAndNothingIsValidated) {
  struct Account {
    std::string name, password;
  };
  const std::vector<Account> accounts = {
      {"bob", "1"}, {"Bob", "2"},           {"bob ", "3"},
      {"", "4"},    {"empty password", ""}, {std::string("nul\0byte", 8), std::string("p\0w", 3)},
  };
  for (size_t i = 0; i < accounts.size(); ++i) {
    auto id = store_->RegisterPlayer(accounts[i].name, accounts[i].password);
    ASSERT_TRUE(id.ok()) << "[" << accounts[i].name << "]: " << id.message();
    EXPECT_EQ(id.value(), static_cast<int64_t>(i + 1));
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    const int64_t id = static_cast<int64_t>(i + 1);
    EXPECT_EQ(store_->AuthenticatePlayer(accounts[i].name, accounts[i].password).value(), id)
        << "[" << accounts[i].name << "]";
    EXPECT_EQ(store_->GetUsername(id).value(), accounts[i].name);
  }
  // Empty texts are stored as '' and never as NULL.
  EXPECT_EQ(RawDb(path_).rows("SELECT typeof(username) FROM players WHERE id = 4"), (Rows{{"text"}}));
}

TEST_F(PlayerStoreTest, UnknownNameAndWrongPasswordLookTheSame) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "secret").ok());
  auto unknown = store_->AuthenticatePlayer("mallory", "secret");
  auto wrong = store_->AuthenticatePlayer("alice", "Secret");
  EXPECT_EQ(unknown.code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(unknown.message(), ErrInvalidCredentials);
  EXPECT_EQ(wrong.status(), unknown.status());
}

TEST_F(PlayerStoreTest, PositionsDefaultSaveAndReplace) {
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{5, 5}));
  EXPECT_TRUE(store_->LoadPlayerState(1).ok());

  ASSERT_TRUE(store_->SavePlayerState(1, 10, 20).ok());
  wallNanos_ = kMarch7 + 90 * kSecond + kSecond / 2;
  ASSERT_TRUE(store_->SavePlayerState(1, -4, INT64_MAX).ok());

  EXPECT_EQ(RawDb(path_).rows("SELECT player_id, x, y, last_seen FROM player_states"),
            (Rows{{"1", "-4", "9223372036854775807", "2025-03-07 18:05:35.5+00:00"}}));
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{-4, INT64_MAX}));
}

TEST_F(PlayerStoreTest, SavingNeedsNoAccountButGetUsernameDoes) {
  ASSERT_TRUE(store_->SavePlayerState(42, 1, 2).ok());
  EXPECT_EQ(store_->LoadPlayerState(42).value(), (Position{1, 2}));

  auto name = store_->GetUsername(42);
  EXPECT_EQ(name.code(), StatusCode::kNotFound);
  EXPECT_EQ(name.message(), kErrNoRows);
}

TEST_F(PlayerStoreTest, TimestampsUseTheInjectedWallClockWithoutFractionOnAWholeSecond) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  ASSERT_TRUE(store_->SavePlayerState(1, 0, 0).ok());
  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT created_at, typeof(created_at) FROM players"),
            (Rows{{"2025-03-07 18:04:05+00:00", "text"}}));
  EXPECT_EQ(raw.rows("SELECT last_seen, typeof(last_seen) FROM player_states"),
            (Rows{{"2025-03-07 18:04:05+00:00", "text"}}));
}

TEST_F(PlayerStoreTest, StoredValueOfTheWrongTypeFailsNamingTheColumn) {
  RawDb(path_).exec(
      "INSERT INTO player_states VALUES (1, 3, 'north', 'x');"
      "INSERT INTO player_states VALUES (2, 'abc', 4, 'x');");
  auto y = store_->LoadPlayerState(1);
  EXPECT_FALSE(y.ok());
  EXPECT_NE(y.message().find("column index 1, name \"y\""), std::string::npos) << y.message();
  auto x = store_->LoadPlayerState(2);
  EXPECT_FALSE(x.ok());
  EXPECT_NE(x.message().find("column index 0, name \"x\""), std::string::npos) << x.message();
}

TEST_F(PlayerStoreTest, LockedFileFailsAfterTheBusyTimeoutAndRecoversWithoutReopening) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  RawDb other(path_);
  other.exec("BEGIN EXCLUSIVE");

  const auto start = std::chrono::steady_clock::now();
  auto locked = store_->AuthenticatePlayer("alice", "pw");
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(locked.message(), "database is locked");
  EXPECT_EQ(locked.code(), StatusCode::kStore);
  EXPECT_GE(waited.count(), 4.5);

  other.exec("ROLLBACK");
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "pw").value(), 1);
  EXPECT_TRUE(store_->SavePlayerState(1, 2, 3).ok());
}

TEST(PlayerStoreInit, UnopenableFileGivesTheEngineTextWithTheSystemReason) {
  TempDir dir;
  auto result = PlayerStore::InitDB(dir.file("missing/fernwick.db"));
  EXPECT_EQ(result.message(), "unable to open database file: no such file or directory");
  EXPECT_EQ(result.code(), StatusCode::kStore);
}

// What the log may show of a --db value: a path as it is, a URI without its
// secrets; and whether the value itself holds a password.
TEST(PlayerStoreInit, AStoreIsShownWithoutItsSecrets) {
  struct Case {
    const char* value;
    const char* shown;
    bool hasPassword;
  };
  const Case cases[] = {
      {"fernwick.db", "fernwick.db", false},
      {"/var/lib/fernwick/user:secret@host.db", "/var/lib/fernwick/user:secret@host.db", false},
      {"postgresql://fernwick@db.example:5433/fernwick?sslmode=require",
       "postgresql://fernwick@db.example:5433/fernwick?sslmode=require", false},
      {"postgresql://fernwick:secret@db.example/fernwick", "postgresql://fernwick@db.example/fernwick", true},
      {"postgres:///fernwick?host=/run/postgresql&password=secret",
       "postgresql:///fernwick?host=%2Frun%2Fpostgresql", true},
      {"postgresql://%zz", "a PostgreSQL URI that does not parse", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(displayStore(c.value), c.shown);
    EXPECT_EQ(storeValueHasPassword(c.value), c.hasPassword);
  }
}

// --db takes a PostgreSQL URI in every form libpq does and opens it as one
// (here a server that is not there: the failure is libpq's, on one line,
// and shows no secret of the URI); a path that merely contains the scheme
// is still a file.
TEST(PlayerStoreInit, APostgresUriIsOpenedAsOneAndAPathWithTheSchemeInsideIsAFile) {
  for (const char* uri :
       {"postgres:///fernwick?host=/nonexistent-fernwick-socket-dir",
        "postgresql://fernwick:secret@/fernwick?host=/nonexistent-fernwick-socket-dir",
        "postgresql:///fernwick?host=/nonexistent-fernwick-socket-dir&sslpassword=secret"}) {
    SCOPED_TRACE(uri);
    auto result = PlayerStore::InitDB(uri);
    EXPECT_EQ(result.code(), StatusCode::kStore);
    EXPECT_TRUE(result.message().starts_with("connection to server on socket")) << result.message();
    EXPECT_EQ(result.message().find('\n'), std::string::npos) << result.message();
    EXPECT_EQ(result.message().find("secret"), std::string::npos) << result.message();
  }
  TempDir dir;
  const std::string path = dir.file("postgresql:");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto file = PlayerStore::InitDB(path + "//fernwick.db");
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(file.value()->RegisterPlayer("alice", "pw").value(), 1);
}

// The file holds the password hashes: a new one is its owner's alone, while
// one the operator made keeps the mode they gave it.
TEST(PlayerStoreInit, ANewFileIsReadableByItsOwnerOnlyAndAnExistingOneKeepsItsMode) {
  TempDir dir;
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const mode_t oldMask = ::umask(0);  // the widest the process could ask for
  auto fresh = PlayerStore::InitDB(dir.file("new.db"));
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  ASSERT_TRUE(fresh.value()->RegisterPlayer("alice", "pw").ok());
  EXPECT_EQ(mode(dir.file("new.db")), 0600u);

  int fd = ::open(dir.file("old.db").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto existing = PlayerStore::InitDB(dir.file("old.db"));
  ::umask(oldMask);
  ASSERT_TRUE(existing.ok()) << existing.message();
  EXPECT_EQ(mode(dir.file("old.db")), 0644u);
}

TEST_F(PlayerStoreTest, SavePlayerStatesWritesAllOrNothing) {
  const std::vector<SavedPosition> all = {{1, 10, 11}, {2, 20, 21}, {3, 30, 31}};
  ASSERT_TRUE(store_->savePlayerStates(all).ok());
  for (const SavedPosition& p : all) {
    EXPECT_EQ(store_->LoadPlayerState(p.playerID).value(), (Position{p.x, p.y}));
  }
  ASSERT_TRUE(store_->savePlayerStates({}).ok());

  // A row the file refuses undoes the rows before it.
  RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON player_states WHEN NEW.player_id = 6 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<SavedPosition> failing = {{1, 0, 0}, {5, 50, 51}, {6, 60, 61}};
  EXPECT_EQ(store_->savePlayerStates(failing).message(), "refused");
  EXPECT_EQ(RawDb(path_).rows("SELECT player_id, x, y FROM player_states ORDER BY player_id"),
            (Rows{{"1", "10", "11"}, {"2", "20", "21"}, {"3", "30", "31"}}));
  // Each of them is kept for retrying, and is what a login finds meanwhile.
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{0, 0}));
  EXPECT_EQ(store_->LoadPlayerState(5).value(), (Position{50, 51}));
  // Retried one by one, those the file takes land; the refused one stays kept.
  UnsavedPositions unsaved = store_->flushPendingSaves(std::chrono::milliseconds(300));
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(), "refused");
  EXPECT_EQ(RawDb(path_).rows("SELECT player_id, x, y FROM player_states ORDER BY player_id"),
            (Rows{{"1", "0", "0"}, {"2", "20", "21"}, {"3", "30", "31"}, {"5", "50", "51"}}));
  EXPECT_EQ(store_->LoadPlayerState(6).value(), (Position{60, 61}));
}

// A failed save is not lost: kept, loaded in its place, and retried with
// back-off on its own until it lands. The store was given it last, so a
// later login finds it.
TEST_F(PlayerStoreTest, AFailedSaveIsKeptAndRetriedUntilItLands) {
  RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON player_states WHEN NEW.x = 666 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());
  wallNanos_ += kSecond;
  Status failed = store_->SavePlayerState(1, 666, 2);
  EXPECT_EQ(failed.message(), "refused");
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{666, 2}));

  UnsavedPositions unsaved = store_->flushPendingSaves(std::chrono::milliseconds(300));
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(), "refused");

  // The writer may be retrying right now, or committing when the test
  // looks: wait for its turn like anyone.
  RawDb outside(path_);
  outside.exec("PRAGMA busy_timeout = 5000; DROP TRIGGER refuse");
  const Rows landed = {{"666", "2", "2025-03-07 18:04:06+00:00"}};
  Rows rows;
  for (int i = 0; i < 100 && rows != landed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rows = outside.rows("SELECT x, y, last_seen FROM player_states WHERE player_id = 1");
  }
  // It keeps the moment of the save that failed, not that of the retry.
  EXPECT_EQ(rows, landed);
  EXPECT_EQ(store_->flushPendingSaves(std::chrono::milliseconds(0)).players, 0u);
}

// The probe of a writable store writes nothing that stays.
TEST_F(PlayerStoreTest, CheckWritableOnAWritableStoreLeavesItAsItWas) {
  ASSERT_TRUE(store_->RegisterPlayer("ivy", "pw").ok());
  const Rows before = RawDb(path_).rows("SELECT type, name FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(store_->checkWritable().ok());
  EXPECT_EQ(RawDb(path_).rows("SELECT type, name FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(RawDb(path_).rows("SELECT username FROM players"), (Rows{{"ivy"}}));
  EXPECT_NE(::access((path_ + "-journal").c_str(), F_OK), 0);
  // And it holds nothing: the store writes as before.
  EXPECT_TRUE(store_->SavePlayerState(1, 2, 3).ok());
}

// Saves fail from the first failure until a save lands, whichever player's;
// the kept ones are counted until their retry lands.
TEST_F(PlayerStoreTest, SaveHealthSaysSinceWhenSavesFailAndHowManyAreKept) {
  RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON player_states WHEN NEW.x = 666 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  SaveHealth health = store_->saveHealth();
  EXPECT_FALSE(health.failing);
  EXPECT_EQ(health.kept, 0u);
  EXPECT_EQ(health.failingFor.count(), 0);

  EXPECT_EQ(store_->SavePlayerState(1, 666, 1).message(), "refused");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store_->SavePlayerState(2, 666, 2).message(), "refused");
  health = store_->saveHealth();
  EXPECT_TRUE(health.failing);
  EXPECT_EQ(health.kept, 2u);
  EXPECT_EQ(health.lastError.message(), "refused");
  // Counted from the first failure, not the newest.
  EXPECT_GE(health.failingFor, std::chrono::milliseconds(20));

  // Another player's save lands: saves work again, the kept ones still wait.
  ASSERT_TRUE(store_->SavePlayerState(3, 3, 3).ok());
  health = store_->saveHealth();
  EXPECT_FALSE(health.failing);
  EXPECT_EQ(health.failingFor.count(), 0);
  EXPECT_EQ(health.kept, 2u);
  // A newer save of a kept player supersedes its kept one.
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());
  EXPECT_EQ(store_->saveHealth().kept, 1u);
}

TEST_F(PlayerStoreTest, ANewerSaveSupersedesAKeptOne) {
  RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON player_states WHEN NEW.x = 666 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(store_->SavePlayerState(1, 666, 0).ok());
  ASSERT_TRUE(store_->SavePlayerState(1, 7, 8).ok());
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{7, 8}));
  EXPECT_EQ(store_->flushPendingSaves(std::chrono::milliseconds(0)).players, 0u);

  // Past the first retry's moment: the older position never comes back.
  RawDb(path_).exec("DROP TRIGGER refuse");
  std::this_thread::sleep_for(kSaveRetryFirst * 2);
  EXPECT_EQ(RawDb(path_).rows("SELECT x, y FROM player_states"), (Rows{{"7", "8"}}));
}

// Retrying at shutdown is bounded by its patience, not by the busy timeout.
TEST_F(PlayerStoreTest, FlushingGivesUpOnALockedFileWhenPatienceRunsOut) {
  RawDb(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON player_states WHEN NEW.x = 666 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(store_->SavePlayerState(1, 666, 0).ok());
  RawDb other(path_);
  other.exec("PRAGMA busy_timeout = 5000; DROP TRIGGER refuse; BEGIN EXCLUSIVE");

  const auto start = std::chrono::steady_clock::now();
  UnsavedPositions unsaved = store_->flushPendingSaves(std::chrono::milliseconds(500));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(), "database is locked");
  EXPECT_LT(took.count(), 2.5);

  other.exec("ROLLBACK");
  EXPECT_EQ(store_->flushPendingSaves(std::chrono::seconds(5)).players, 0u);
  EXPECT_EQ(RawDb(path_).rows("SELECT x, y FROM player_states"), (Rows{{"666", "0"}}));
}

// The writer holds the write lock from its check to its insert, so no one can
// take the name in between; should the index refuse it all the same (here a
// trigger slips it in first), the name is taken and the caller is told so.
TEST_F(PlayerStoreTest, ANameTheIndexRefusesIsReportedAsTaken) {
  RawDb(path_).exec(
      "CREATE TRIGGER sneak BEFORE INSERT ON players WHEN NEW.username = 'dup' "
      "AND NEW.password_hash <> 'theirs' BEGIN "
      "INSERT INTO players (username, password_hash, created_at) VALUES ('dup', 'theirs', 'x'); END");
  auto dup = store_->RegisterPlayer("dup", "pw");
  EXPECT_EQ(dup.code(), StatusCode::kUserExists);
  EXPECT_EQ(dup.message(), ErrUserExists);
  EXPECT_EQ(RawDb(path_).rows("SELECT count(*) FROM players"), (Rows{{"0"}}));
  EXPECT_TRUE(store_->RegisterPlayer("next", "pw").ok());
}

}  // namespace
}  // namespace fernwick::db
