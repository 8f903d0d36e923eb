// The PostgreSQL store's kept saves while their retry is under way: a login
// then must load the kept position, not the older row the retry replaces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/postgres/connection.h"
#include "db/postgres/postgres_player_store.h"
#include "testing/postgres_server.h"
#include "testing/waiting.h"

namespace fernwick::db::postgres {
namespace {

using namespace std::chrono_literals;

class KeptSaveTest : public test::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uri_ = postgres().freshDatabase();
    ASSERT_FALSE(uri_.empty());
    auto opened = PostgresPlayerStore::open(uri_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(opened).value();
    auto conn = Connection::open(uri_);
    ASSERT_TRUE(conn.ok()) << conn.message();
    own_ = std::move(conn).value();
  }

  // sql on the test's own connection, which must take it.
  Rows exec(std::string_view sql) {
    auto rows = own_->exec(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.message();
    return rows.ok() ? std::move(rows).value() : Rows{};
  }

  std::string uri_;
  std::unique_ptr<PostgresPlayerStore> store_;
  std::unique_ptr<Connection> own_;
};

TEST_F(KeptSaveTest, ALoadWhileTheRetryIsUnderWayGetsTheKeptPosition) {
  ASSERT_EQ(store_->RegisterPlayer("p1", "pw").value(), 1);
  ASSERT_TRUE(store_->SavePlayerState(1, 1, 1).ok());
  exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON player_states FOR EACH ROW EXECUTE FUNCTION refuse()");
  EXPECT_EQ(store_->SavePlayerState(1, 2, 2).message(), "refused");

  // Writes wait for the test (reads do not) while the retry is under way.
  exec("BEGIN");
  exec("LOCK TABLE player_states IN EXCLUSIVE MODE");
  ASSERT_TRUE(test::eventually([&] {
    Rows waiting = exec(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
        "'Lock'");
    return !waiting.rows.empty() && waiting.rows[0][0] == "1";
  })) << "the kept save was not retried";
  auto loaded = store_->LoadPlayerState(1);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded.value(), (Position{2, 2}));
  exec("COMMIT");

  // The trigger refused the retry again; once it is gone the save lands.
  EXPECT_EQ(store_->LoadPlayerState(1).value(), (Position{2, 2}));
  exec("DROP TRIGGER refuse ON player_states");
  EXPECT_TRUE(test::eventually([&] {
    Rows row = exec("SELECT x, y FROM player_states WHERE player_id = 1");
    return !row.rows.empty() && row.rows[0][0] == "2" && row.rows[0][1] == "2";
  }));
  EXPECT_EQ(store_->flushPendingSaves(5s).players, 0u);
}

}  // namespace
}  // namespace fernwick::db::postgres
