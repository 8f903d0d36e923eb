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
#include "testing/store_backends.h"
#include "testing/temp_dir.h"

namespace fernwick::db {
namespace {

using namespace std::chrono_literals;
using test::kEngines;
using test::kSecondNanos;
using test::kStoreTestStart;
using test::RawDb;
using test::Rows;
using test::TempDir;

// What the interface promises, on every engine.
class PlayerStoreTest : public test::StoreTest {
 protected:
  // Accounts named p1 ... pn, so that every engine takes their positions.
  void registerPlayers(int n) {
    for (int i = 1; i <= n; ++i) {
      auto id = store_->RegisterPlayer("p" + std::to_string(i), "pw");
      ASSERT_TRUE(id.ok()) << id.message();
      ASSERT_EQ(id.value(), i);
    }
  }

  Rows positions() { return backend().rows("SELECT player_id, x, y FROM player_states ORDER BY player_id"); }

  // The rows of sql once they are want, or what they are when the longest
  // back-off of a kept save and more have passed: a retry that failed just
  // before the fault was healed waits that long for the next.
  Rows waitForRows(const std::string& sql, const Rows& want) {
    const auto until = std::chrono::steady_clock::now() + kSaveRetryMost + 5s;
    Rows found = backend().rows(sql);
    while (found != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      found = backend().rows(sql);
    }
    return found;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, PlayerStoreTest, kEngines, test::engineName);

TEST_P(PlayerStoreTest, IdsStartAtOneAndRiseAndReopeningLosesNothing) {
  EXPECT_EQ(store_->RegisterPlayer("alice", "a").value(), 1);
  EXPECT_EQ(store_->RegisterPlayer("bob", "b").value(), 2);
  EXPECT_EQ(store_->AuthenticatePlayer("bob", "b").value(), 2);
  EXPECT_EQ(store_->GetUsername(1).value(), "alice");
  ASSERT_TRUE(store_->SavePlayerState(1, 7, -3).ok());

  store_ = open();  // the schema is there now: nothing in it changes
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "a").value(), 1);
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{7, -3}));
  EXPECT_EQ(store_->RegisterPlayer("carol", "c").value(), 3);
  EXPECT_EQ(backend().rows("SELECT id, username, password_hash FROM players WHERE id = 3"),
            (Rows{{"3", "carol", hashPassword("c")}}));
}

TEST_P(PlayerStoreTest, TakenNameIsRefusedAndWritesNothing) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "first").ok());
  auto again = store_->RegisterPlayer("alice", "second");
  EXPECT_EQ(again.code(), StatusCode::kUserExists);
  EXPECT_EQ(again.message(), ErrUserExists);

  EXPECT_EQ(backend().rows("SELECT id, username, password_hash FROM players"),
            (Rows{{"1", "alice", hashPassword("first")}}));
  EXPECT_EQ(store_->AuthenticatePlayer("alice", "first").value(), 1);
}

// The name is checked and inserted at once, so no one can take it in
// between; should the index refuse it all the same (here a trigger slips it
// in first), the name is taken and the caller is told so.
TEST_P(PlayerStoreTest, ANameTheIndexRefusesIsReportedAsTaken) {
  backend().slipInName("dup");
  auto dup = store_->RegisterPlayer("dup", "pw");
  EXPECT_EQ(dup.code(), StatusCode::kUserExists);
  EXPECT_EQ(dup.message(), ErrUserExists);
  EXPECT_EQ(backend().rows("SELECT count(*) FROM players"), (Rows{{"0"}}));
  EXPECT_TRUE(store_->RegisterPlayer("next", "pw").ok());
}

// Any other failure of the engine reaches the caller as the engine's text,
// writes nothing, and the next registration works.
TEST_P(PlayerStoreTest, ARegistrationTheEngineRefusesFailsWithItsText) {
  backend().refuseWrites("players", "NEW.username = 'doomed'");
  auto refused = store_->RegisterPlayer("doomed", "pw");
  EXPECT_EQ(refused.code(), StatusCode::kStore);
  EXPECT_EQ(refused.message(), "refused");
  EXPECT_EQ(backend().rows("SELECT count(*) FROM players"), (Rows{{"0"}}));
  EXPECT_EQ(store_->AuthenticatePlayer("doomed", "pw").code(), StatusCode::kInvalidCredentials);

  EXPECT_TRUE(store_->RegisterPlayer("fine", "pw").ok());
  backend().allowWrites("players");
  auto later = store_->RegisterPlayer("doomed", "pw");
  ASSERT_TRUE(later.ok()) << later.message();
  EXPECT_EQ(store_->AuthenticatePlayer("doomed", "pw").value(), later.value());
}

// Names are their bytes: no case folding, no trimming, no normalisation,
// no collation; the empty name and the empty password are stored like any
// other, as text and never as NULL.
TEST_P(PlayerStoreTest, NamesAreComparedByteForByteAndNothingIsValidated) {
  struct Account {
    std::string name, password;
  };
  const std::vector<Account> accounts = {
      {"bob", "1"},
      {"Bob", "2"},
      {"bob ", "3"},
      {"", "4"},
      {"empty password", ""},
      {"\xc3\xa9", "5"},        // a composed é ...
      {"e\xcc\x81", "6"},       // ... and e with a combining accent
      {"\xef\xbd\x82ob", "7"},  // a fullwidth b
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
  EXPECT_EQ(store_->AuthenticatePlayer("BOB", "2").code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(store_->AuthenticatePlayer("empty password", "x").code(), StatusCode::kInvalidCredentials);
  // On SQLite '' never equals a BLOB or NULL: the empty name is text.
  EXPECT_EQ(backend().rows("SELECT id, password_hash FROM players WHERE username = ''"),
            (Rows{{"4", hashPassword("4")}}));
}

TEST_P(PlayerStoreTest, UnknownNameAndWrongPasswordLookTheSame) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "secret").ok());
  auto unknown = store_->AuthenticatePlayer("mallory", "secret");
  auto wrong = store_->AuthenticatePlayer("alice", "Secret");
  EXPECT_EQ(unknown.code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(unknown.message(), ErrInvalidCredentials);
  EXPECT_EQ(wrong.status(), unknown.status());
}

// Positions start at (5, 5), are replaced whole by each save, keep the full
// range of the integers, and carry the injected wall clock's moment.
TEST_P(PlayerStoreTest, PositionsDefaultSaveAndReplace) {
  registerPlayers(1);
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{5, 5}));
  EXPECT_EQ(positions(), Rows{});

  ASSERT_TRUE(store_->SavePlayerState(1, 10, 20).ok());
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{10, 20}));
  wallNanos_ = kStoreTestStart + 90 * kSecondNanos;
  ASSERT_TRUE(store_->SavePlayerState(1, INT64_MIN, INT64_MAX).ok());

  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{INT64_MIN, INT64_MAX}));
  EXPECT_EQ(backend().rows("SELECT player_id, x, y, " + backend().epochSeconds("last_seen") +
                           " FROM player_states"),
            (Rows{{"1", "-9223372036854775808", "9223372036854775807", "1741370735"}}));
  EXPECT_EQ(backend().rows("SELECT " + backend().epochSeconds("created_at") + " FROM players"),
            (Rows{{"1741370645"}}));
}

// GetUsername needs an account; a save on SQLite does not, while on
// PostgreSQL a position refers to its account: the save fails with the
// engine's text and is kept like any failed save.
TEST_P(PlayerStoreTest, AnIdWithoutAnAccountHasNoNameAndItsSaveIsTheEnginesCall) {
  EXPECT_EQ(store_->LoadPlayerState(42).value(), (Position{5, 5}));
  auto name = store_->GetUsername(42);
  EXPECT_EQ(name.code(), StatusCode::kNotFound);
  EXPECT_EQ(name.message(), kErrNoRows);

  Status saved = store_->SavePlayerState(42, 1, 2);
  if (const auto refusal = backend().positionWithoutAccountRefusal()) {
    EXPECT_EQ(saved.code(), StatusCode::kStore);
    EXPECT_EQ(saved.message(), *refusal);
    EXPECT_EQ(positions(), Rows{});
    // It would fail for ever: it is not kept for retrying.
    EXPECT_EQ(store_->saveHealth().kept, 0u);
    EXPECT_EQ(store_->LoadPlayerState(42).value(), (Position{5, 5}));
  } else {
    ASSERT_TRUE(saved.ok()) << saved.message();
    EXPECT_EQ(positions(), (Rows{{"42", "1", "2"}}));
    EXPECT_EQ(store_->saveHealth().kept, 0u);
    EXPECT_EQ(store_->LoadPlayerState(42).value(), (Position{1, 2}));
  }
  EXPECT_EQ(store_->GetUsername(42).code(), StatusCode::kNotFound);
}

TEST_P(PlayerStoreTest, SavePlayerStatesWritesAllOrNothingAndKeepsEachOnFailure) {
  registerPlayers(6);
  const std::vector<SavedPosition> all = {{1, 10, 11}, {2, 20, 21}, {3, 30, 31}};
  ASSERT_TRUE(store_->savePlayerStates(all).ok());
  for (const SavedPosition& p : all) {
    EXPECT_EQ(store_->LoadPlayerState(p.playerID).value(), (Position{p.x, p.y}));
  }
  ASSERT_TRUE(store_->savePlayerStates({}).ok());

  // A row the engine refuses undoes the rows before it; the text is the
  // engine's own.
  backend().refuseWrites("player_states", "NEW.player_id = 6");
  const std::vector<SavedPosition> failing = {{1, 0, 0}, {5, 50, 51}, {6, 60, 61}};
  EXPECT_EQ(store_->savePlayerStates(failing).message(), "refused");
  EXPECT_EQ(positions(), (Rows{{"1", "10", "11"}, {"2", "20", "21"}, {"3", "30", "31"}}));
  // Each of them is kept for retrying, and is what a login finds meanwhile.
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{0, 0}));
  EXPECT_EQ(store_->LoadPlayerState(5).value(), (Position{50, 51}));
  EXPECT_EQ(store_->LoadPlayerState(6).value(), (Position{60, 61}));
  EXPECT_EQ(store_->saveHealth().kept, 3u);

  // Retried one by one, those the engine takes land; the refused one stays
  // kept until it takes that too.
  UnsavedPositions unsaved = store_->flushPendingSaves(300ms);
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(), "refused");
  EXPECT_EQ(positions(), (Rows{{"1", "0", "0"}, {"2", "20", "21"}, {"3", "30", "31"}, {"5", "50", "51"}}));
  EXPECT_EQ(store_->LoadPlayerState(6).value(), (Position{60, 61}));

  backend().allowWrites("player_states");
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(
      positions(),
      (Rows{{"1", "0", "0"}, {"2", "20", "21"}, {"3", "30", "31"}, {"5", "50", "51"}, {"6", "60", "61"}}));
  EXPECT_EQ(store_->saveHealth().kept, 0u);
}

// A failed save is not lost: kept, loaded in its place, and retried with
// back-off on its own until it lands. The store was given it last, so a
// later login finds it.
TEST_P(PlayerStoreTest, AFailedSaveIsKeptAndRetriedUntilItLands) {
  registerPlayers(1);
  backend().refuseWrites("player_states", "NEW.x = 666");
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());
  wallNanos_ += kSecondNanos;
  Status failed = store_->SavePlayerState(1, 666, 2);
  EXPECT_EQ(failed.code(), StatusCode::kStore);
  EXPECT_EQ(failed.message(), "refused");
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{666, 2}));

  UnsavedPositions unsaved = store_->flushPendingSaves(300ms);
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(), "refused");

  wallNanos_ += kSecondNanos;
  backend().allowWrites("player_states");
  // It keeps the moment of the save that failed, not that of the retry.
  const Rows landed = {{"666", "2", "1741370646"}};
  EXPECT_EQ(waitForRows("SELECT x, y, " + backend().epochSeconds("last_seen") +
                            " FROM player_states WHERE player_id = 1",
                        landed),
            landed);
  EXPECT_EQ(store_->flushPendingSaves(0ms).players, 0u);
  EXPECT_EQ(store_->saveHealth().kept, 0u);
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{666, 2}));
}

TEST_P(PlayerStoreTest, ANewerSaveSupersedesAKeptOne) {
  registerPlayers(1);
  backend().refuseWrites("player_states", "NEW.x = 666");
  EXPECT_FALSE(store_->SavePlayerState(1, 666, 0).ok());
  ASSERT_TRUE(store_->SavePlayerState(1, 7, 8).ok());
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{7, 8}));
  EXPECT_EQ(store_->flushPendingSaves(0ms).players, 0u);

  // Past the first retry's moment: the older position never comes back.
  backend().allowWrites("player_states");
  std::this_thread::sleep_for(kSaveRetryFirst * 2);
  EXPECT_EQ(positions(), (Rows{{"1", "7", "8"}}));
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{7, 8}));
}

// Saves fail from the first failure until a save lands, whichever player's;
// the kept ones are counted until their retry lands.
TEST_P(PlayerStoreTest, SaveHealthSaysSinceWhenSavesFailAndHowManyAreKept) {
  registerPlayers(3);
  backend().refuseWrites("player_states", "NEW.x = 666");
  SaveHealth health = store_->saveHealth();
  EXPECT_FALSE(health.failing);
  EXPECT_EQ(health.kept, 0u);
  EXPECT_EQ(health.failingFor.count(), 0);

  EXPECT_EQ(store_->SavePlayerState(1, 666, 1).message(), "refused");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store_->SavePlayerState(2, 666, 2).message(), "refused");
  health = store_->saveHealth();
  EXPECT_TRUE(health.failing);
  EXPECT_EQ(health.kept, 2u);
  EXPECT_EQ(health.lastError.message(), "refused");
  // Counted from the first failure, not the newest.
  EXPECT_GE(health.failingFor, 20ms);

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

// Retrying at shutdown is bounded by its patience, not by how long the
// engine would wait for a lock.
TEST_P(PlayerStoreTest, FlushingGivesUpOnHeldWritesWhenPatienceRunsOut) {
  registerPlayers(1);
  backend().refuseWrites("player_states", "NEW.x = 666");
  EXPECT_FALSE(store_->SavePlayerState(1, 666, 0).ok());
  // Healed and held at once, long before the first retry is due.
  backend().allowWrites("player_states");
  backend().holdWrites();

  const auto start = std::chrono::steady_clock::now();
  UnsavedPositions unsaved = store_->flushPendingSaves(500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(unsaved.players, 1u);
  EXPECT_EQ(unsaved.lastError.message(), backend().heldWritesFailure().value_or("refused"));
  EXPECT_LT(took, 2500ms);

  backend().releaseWrites();
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(positions(), (Rows{{"1", "666", "0"}}));
}

// A kept save counts as saved while its retry waits for the engine too: a
// load then must not read the older row (here (1, 1)), or a login would
// start from it and save over the kept position.
TEST_P(PlayerStoreTest, ALoadWhileAKeptSaveIsBeingRetriedFindsTheKeptPosition) {
  registerPlayers(1);
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());
  backend().refuseWrites("player_states", "NEW.x = 666");
  EXPECT_FALSE(store_->SavePlayerState(1, 666, 0).ok());
  backend().allowWrites("player_states");
  backend().holdWrites();
  // Past the first retry's moment: it waits for the lock.
  std::this_thread::sleep_for(kSaveRetryFirst * 2);
  EXPECT_EQ(store_->saveHealth().kept, 1u);
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{666, 0}));

  backend().releaseWrites();
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
  EXPECT_EQ(positions(), (Rows{{"1", "666", "0"}}));
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{666, 0}));
}

// The probe of a writable store writes nothing that stays and holds
// nothing after it.
TEST_P(PlayerStoreTest, CheckWritableOnAWritableStoreLeavesItAsItWas) {
  ASSERT_TRUE(store_->RegisterPlayer("ivy", "pw").ok());
  const Rows before = backend().schemaObjects();
  EXPECT_TRUE(store_->checkWritable().ok());
  EXPECT_EQ(backend().schemaObjects(), before);
  EXPECT_EQ(backend().rows("SELECT username FROM players"), (Rows{{"ivy"}}));
  EXPECT_TRUE(store_->SavePlayerState(1, 2, 3).ok());
  EXPECT_TRUE(store_->RegisterPlayer("jay", "pw").ok());
}

// At the end of the process writes fail with the store's text and write
// nothing; reads go on.
TEST_P(PlayerStoreTest, StopWritesRefusesLaterWritesButNotReads) {
  registerPlayers(1);
  ASSERT_TRUE(store_->SavePlayerState(1, 4, 4).ok());
  EXPECT_TRUE(store_->stopWrites(1s));

  EXPECT_EQ(store_->SavePlayerState(1, 1, 1).message(), "the store is closed: the server is stopping");
  EXPECT_EQ(store_->savePlayerStates(std::vector<SavedPosition>{{1, 2, 2}}).code(), StatusCode::kStore);
  auto registered = store_->RegisterPlayer("bob", "pw");
  EXPECT_EQ(registered.code(), StatusCode::kStore);
  EXPECT_EQ(registered.message(), "the store is closed: the server is stopping");

  EXPECT_EQ(store_->AuthenticatePlayer("p1", "pw").value(), 1);
  EXPECT_EQ(store_->GetUsername(1).value(), "p1");
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{4, 4}));
  EXPECT_EQ(positions(), (Rows{{"1", "4", "4"}}));
  EXPECT_EQ(backend().rows("SELECT count(*) FROM players"), (Rows{{"1"}}));
}

// What is SQLite's own: the file, its mode, journal, busy timeout and the
// text form of its timestamps.
class SqlitePlayerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open(); }

  std::unique_ptr<PlayerStore> open() {
    auto result = PlayerStore::InitDB(path_, [this] { return wallNanos_; });
    EXPECT_TRUE(result.ok()) << result.message();
    return std::move(result.value());
  }

  TempDir dir_;
  const std::string path_ = dir_.file("fernwick.db");
  int64_t wallNanos_ = kStoreTestStart;
  std::unique_ptr<PlayerStore> store_;
};

TEST_F(SqlitePlayerStoreTest, FirstStartCreatesBothTables) {
  EXPECT_EQ(RawDb(path_).rows("SELECT name FROM sqlite_master WHERE name LIKE 'player%' "
                              "AND type = 'table' ORDER BY name"),
            (Rows{{"player_states"}, {"players"}}));
}

// The engine keeps any bytes, NUL among them.
TEST_F(SqlitePlayerStoreTest, NulBytesInNamesAndPasswordsAreKept) {
  const std::string name("nul\0byte", 8);
  const std::string password("p\0w", 3);
  ASSERT_EQ(store_->RegisterPlayer(name, password).value(), 1);
  EXPECT_EQ(store_->AuthenticatePlayer(name, password).value(), 1);
  EXPECT_EQ(store_->AuthenticatePlayer("nul", password).code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(store_->AuthenticatePlayer(name, "p").code(), StatusCode::kInvalidCredentials);
  EXPECT_EQ(store_->GetUsername(1).value(), name);
}

TEST_F(SqlitePlayerStoreTest, TimestampsAreTextWithoutFractionOnAWholeSecond) {
  ASSERT_TRUE(store_->RegisterPlayer("alice", "pw").ok());
  ASSERT_TRUE(store_->SavePlayerState(1, 0, 0).ok());
  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT created_at, typeof(created_at) FROM players"),
            (Rows{{"2025-03-07 18:04:05+00:00", "text"}}));
  EXPECT_EQ(raw.rows("SELECT last_seen, typeof(last_seen) FROM player_states"),
            (Rows{{"2025-03-07 18:04:05+00:00", "text"}}));
  wallNanos_ = kStoreTestStart + 90 * kSecondNanos + kSecondNanos / 2;
  ASSERT_TRUE(store_->SavePlayerState(1, -4, 4).ok());
  EXPECT_EQ(raw.rows("SELECT last_seen FROM player_states"), (Rows{{"2025-03-07 18:05:35.5+00:00"}}));
}

TEST_F(SqlitePlayerStoreTest, StoredValueOfTheWrongTypeFailsNamingTheColumn) {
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

TEST_F(SqlitePlayerStoreTest, LockedFileFailsAfterTheBusyTimeoutAndRecoversWithoutReopening) {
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

// The probe's journal goes with its transaction.
TEST_F(SqlitePlayerStoreTest, CheckWritableLeavesNoJournal) {
  EXPECT_TRUE(store_->checkWritable().ok());
  EXPECT_NE(::access((path_ + "-journal").c_str(), F_OK), 0);
}

TEST(PlayerStoreInit, UnopenableFileGivesTheEngineTextWithTheSystemReason) {
  TempDir dir;
  // Creating a file does not create its directory, so the store's own early attempt fails silently
  // and the error comes from the engine's open.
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
  // The mask drops the file type bits of st_mode, leaving the permission bits to compare.
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // A umask only takes bits away. With 0 in force, the modes found below are the ones asked for
  // when each file was made, not the result of a strict environment.
  const mode_t oldMask = ::umask(0);  // the widest the process could ask for
  auto fresh = PlayerStore::InitDB(dir.file("new.db"));
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  ASSERT_TRUE(fresh.value()->RegisterPlayer("alice", "pw").ok());
  EXPECT_EQ(mode(dir.file("new.db")), 0600u);

  // An empty file is a valid empty database to the engine. As it exists already, the store's
  // exclusive create fails and leaves the mode alone.
  int fd = ::open(dir.file("old.db").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto existing = PlayerStore::InitDB(dir.file("old.db"));
  ::umask(oldMask);
  ASSERT_TRUE(existing.ok()) << existing.message();
  EXPECT_EQ(mode(dir.file("old.db")), 0644u);
}

}  // namespace
}  // namespace fernwick::db
