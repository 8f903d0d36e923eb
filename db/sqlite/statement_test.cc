/*
 * Checks Statement against a real in-memory engine: strict integer and text conversion with exact
 * error texts, the cleanup between two runs, and what step() reports. Each test prepares its SQL
 * through the fixture, which owns the prepared statements, and wraps them in Statement objects
 * that only borrow them.
 */
#include "db/sqlite/statement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fernwick::db {
namespace {

// Statements prepared on a connection of the test's own, in memory.
class StatementTest : public ::testing::Test {
 protected:
  StatementTest() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~StatementTest() override {
    // Statement objects local to a test body are gone by now, so none touches a finalized
    // statement. Finalizing comes before closing, since sqlite3_close() refuses a connection that
    // still has statements.
    for (sqlite3_stmt* stmt : prepared_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    prepared_.push_back(stmt);
    return stmt;
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> prepared_;
};

TEST_F(StatementTest, ReadIntTakesWhatIsExactlyAnIntegerAndNamesTheColumnOtherwise) {
  const std::string prefix = "cannot convert column index 1, name \"v\": ";
  // Each expr is selected as the second column, after a dummy one, so the error must name index 1
  // and "v". The blob x'3132' holds the bytes of "12" and reads as 12. The real
  // 9223372036854775808.0 is 2^63, one past the largest int64_t, and the same digits as text
  // overflow too.
  const struct {
    const char* expr;
    std::optional<int64_t> value;  // none: the read fails with why
    const char* why;
  } cases[] = {
      {"42", 42, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"3.0", 3, ""},
      {"'17'", 17, ""},
      {"'-5'", -5, ""},
      {"x'3132'", 12, ""},
      {"2.5", std::nullopt, "real 2.5 is not a 64-bit integer"},
      {"9223372036854775808.0", std::nullopt, "real 9.223372036854776e+18 is not a 64-bit integer"},
      {"NULL", std::nullopt, "NULL is not a 64-bit integer"},
      {"' 17'", std::nullopt, "text \" 17\" is not a 64-bit integer"},
      {"'12abc'", std::nullopt, "text \"12abc\" is not a 64-bit integer"},
      {"''", std::nullopt, "text \"\" is not a 64-bit integer"},
      {"'9223372036854775808'", std::nullopt, "text \"9223372036854775808\" is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    Statement run(prepare(std::string("SELECT 0 AS a, ") + c.expr + " AS v"));
    ASSERT_TRUE(run.step().ok());
    ASSERT_TRUE(run.hasRow());
    Result<int64_t> read = run.readInt(1);
    if (c.value) {
      ASSERT_TRUE(read.ok()) << c.expr << ": " << read.message();
      EXPECT_EQ(read.value(), *c.value) << c.expr;
    } else {
      EXPECT_EQ(read.code(), StatusCode::kStore) << c.expr;
      EXPECT_EQ(read.message(), prefix + c.why) << c.expr;
    }
  }
}

TEST_F(StatementTest, ReadTextGivesTheExactBytesAndRefusesNull) {
  Statement run(prepare("SELECT CAST(x'610062' AS TEXT), '', 5, NULL AS v"));
  ASSERT_TRUE(run.step().ok());
  // The blob 610062 is 'a', a zero byte and 'b'. The explicit length 3 is needed, as a string
  // built from the literal alone would end at the zero byte.
  EXPECT_EQ(run.readText(0).value(), std::string("a\0b", 3));
  EXPECT_EQ(run.readText(1).value(), "");
  EXPECT_EQ(run.readText(2).value(), "5");
  EXPECT_EQ(run.readText(3).message(), "cannot convert column index 3, name \"v\": NULL is not text");
}

TEST_F(StatementTest, ARunEndsCleanSoTheNextStartsWithoutOldBindings) {
  // Both runs share this one prepared statement; the inner scope ends the first before the second
  // begins.
  sqlite3_stmt* stmt = prepare("SELECT ? AS a, ? AS b");
  {
    Statement run(stmt);
    ASSERT_TRUE(run.bind(1, int64_t{7}).ok());
    ASSERT_TRUE(run.bind(2, std::string_view("x")).ok());
    ASSERT_TRUE(run.step().ok());
    EXPECT_EQ(run.readInt(0).value(), 7);
    EXPECT_EQ(run.readText(1).value(), "x");
  }
  Statement run(stmt);
  ASSERT_TRUE(run.bind(1, int64_t{8}).ok());
  // The statement has two parameters, so index 3 is refused. The failed bind leaves the run
  // usable, and parameter 2 stays unbound, which the engine reads as NULL.
  Status outOfRange = run.bind(3, int64_t{9});
  EXPECT_EQ(outOfRange.code(), StatusCode::kStore);
  EXPECT_EQ(outOfRange.message(), "column index out of range");
  ASSERT_TRUE(run.step().ok());
  EXPECT_EQ(run.readInt(0).value(), 8);
  EXPECT_FALSE(run.readText(1).ok());  // the 'x' of the run before is gone
}

TEST_F(StatementTest, StepTellsARowFromNoneAndGivesTheEngineTextOnFailure) {
  Statement none(prepare("SELECT 1 WHERE 0"));
  ASSERT_TRUE(none.step().ok());
  EXPECT_FALSE(none.hasRow());

  // The sum is the smallest int64_t, -2^63, whose absolute value does not fit, so the engine fails
  // while stepping and not while preparing.
  Statement failing(prepare("SELECT abs(-9223372036854775807 - 1)"));
  Status stepped = failing.step();
  EXPECT_EQ(stepped.code(), StatusCode::kStore);
  EXPECT_EQ(stepped.message(), "integer overflow");
}

}  // namespace
}  // namespace fernwick::db
