// The store's engines for tests that run one body on each: a fresh store of
// its own opened through PlayerStore::InitDB as --db opens it, rows read from
// outside, and the faults the tests need, made in each engine's own way. A
// backend and its fixture belong to the test's main thread; the store they
// open is safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "db/player_store.h"

namespace fernwick::test {

using Rows = std::vector<std::vector<std::string>>;

enum class Engine { kSqlite, kPostgres };

// Every engine, as the parameters of a suite, and their names in the tests'
// names ("Sqlite", "Postgres"):
//   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, kEngines, engineName);
inline const auto kEngines = ::testing::Values(Engine::kSqlite, Engine::kPostgres);
std::string engineName(const ::testing::TestParamInfo<Engine>& info);
// So gtest names the engine where it prints a test's parameter.
// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks for
void PrintTo(Engine engine, std::ostream* out);

inline constexpr int64_t kSecondNanos = 1'000'000'000;
// The injected wall clock's start: 2025-03-07 18:04:05 UTC.
inline constexpr int64_t kStoreTestStart = 1741370645 * kSecondNanos;

class StoreBackend {
 public:
  // The place of a fresh, empty store on engine. Call it from SetUp: it
  // skips the test (Postgres without PostgreSQL's binaries) or fails it and
  // returns nullptr when there is none.
  static std::unique_ptr<StoreBackend> make(Engine engine);
  virtual ~StoreBackend() = default;

  // The --db value that opens the store.
  virtual const std::string& dbValue() const = 0;

  // The rows of sql run from a connection of the test's own, each value as
  // text ("NULL" for NULL); a failure fails the test. An engine's writer
  // may be in a transaction: the call waits for it like any writer.
  virtual Rows rows(std::string_view sql) = 0;
  void exec(std::string_view sql) { (void)rows(sql); }
  // An SQL expression: the timestamp column as whole seconds since the epoch.
  virtual std::string epochSeconds(std::string_view column) const = 0;
  // Every object of the schema, by kind and name.
  virtual Rows schemaObjects() = 0;

  // From now on every row written to table (players, player_states) whose
  // new values meet condition (SQL on NEW, e.g. "NEW.x = 666") is refused
  // with the engine's text "refused"; allowWrites heals it.
  virtual void refuseWrites(std::string_view table, std::string_view condition) = 0;
  virtual void allowWrites(std::string_view table) = 0;
  // The next registration of name finds it free but is refused by the
  // index: its own insert makes another account of that name (with the
  // hash "theirs") just before it.
  virtual void slipInName(std::string_view name) = 0;
  // Another connection holds the lock that writing player_states needs,
  // until releaseWrites; reads go on meanwhile.
  virtual void holdWrites() = 0;
  virtual void releaseWrites() = 0;

  // Where the engines differ, said once here so that a test states both:
  // whether a position needs an account of its id (PostgreSQL's foreign
  // key refuses any other, with this text) ...
  virtual std::optional<std::string> positionWithoutAccountRefusal() const = 0;
  // ... and what a kept save retried by flushPendingSaves while writes are
  // held has failed with when the flush's patience ends: the writer stops
  // waiting for the lock then and fails the retry with the engine's text
  // (nullopt: the save's first failure still stands).
  virtual std::optional<std::string> heldWritesFailure() const = 0;

 protected:
  StoreBackend() = default;
};

// A test run once per engine (TEST_P) on a fresh store of that engine,
// opened in SetUp with a wall clock the test sets (wallNanos_).
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  // The store opened again on the same place; nullptr after failing the test.
  std::unique_ptr<db::PlayerStore> open();
  StoreBackend& backend() { return *backend_; }
  bool onPostgres() const { return GetParam() == Engine::kPostgres; }

  std::atomic<int64_t> wallNanos_ = kStoreTestStart;
  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<db::PlayerStore> store_;  // goes before the backend
};

}  // namespace fernwick::test
