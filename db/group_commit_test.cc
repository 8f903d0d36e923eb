// The writer's side of the engine contract, whatever the engine: how each
// kind of failure an engine reports decides who fails and who goes again.
#include "db/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/store_errors.h"

namespace fernwick::db {
namespace {

using namespace std::chrono_literals;
using Fault = CommitEngine::Fault;

// An engine that gives every name a new id (ids are never reused, as an
// identity column's are not), fails the name "bad" with the fault it is
// given, and holds the name "gate" until it is opened.
class FakeEngine final : public CommitEngine {
 public:
  explicit FakeEngine(Fault badFault) : badFault_(badFault) {}

  Status begin() override { return note("BEGIN"); }
  Status savepoint() override { return note("SAVEPOINT"); }
  Status releaseSavepoint() override { return note("RELEASE"); }
  Status rollbackToSavepoint() override { return note("ROLLBACK TO"); }
  Result<int64_t> insertPlayer(std::string_view username, std::string_view, std::string_view) override {
    std::unique_lock lock(mu_);
    log_.push_back("INSERT " + std::string(username));
    if (username == "gate") {
      gateReached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return gateOpen_; });
    }
    const int64_t id = ++lastId_;
    if (username == "bad") {
      fault_ = badFault_;
      return Status::error(StatusCode::kStore, "bad write");
    }
    fault_ = Fault::kWrite;
    return id;
  }
  Status savePosition(const SavedPosition&, std::string_view) override { return note("SAVE"); }
  Status commit() override { return note("COMMIT"); }
  void rollback() override { (void)note("ROLLBACK"); }
  Fault lastFault() const override { return fault_; }
  Status lockedError() const override { return Status::error(StatusCode::kStore, "locked"); }

  void waitForGate() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return gateReached_; });
  }
  void openGate() {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  Status note(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
    return Status();
  }

  const Fault badFault_;
  Fault fault_ = Fault::kWrite;  // the writer thread's alone
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  int64_t lastId_ = 0;
  bool gateReached_ = false;
  bool gateOpen_ = false;
};

struct FaultCase {
  const char* name;
  Fault fault;
  bool othersLand;       // "a" and "c", in the batch with "bad", get ids
  uint64_t commits;      // "gate"'s, then the batch's
  bool rolledBackToOne;  // the failed write alone was undone inside the batch
};

class GroupCommitFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(GroupCommitFaultTest, TheFaultDecidesWhoFailsAndWhoGoesAgain) {
  const FaultCase& c = GetParam();
  auto owned = std::make_unique<FakeEngine>(c.fault);
  FakeEngine& engine = *owned;
  std::unique_ptr<GroupCommit> writer = GroupCommit::start(std::move(owned), 5s);

  // "gate" holds the writer inside its transaction while the others queue,
  // so that they go in the next one together.
  std::map<std::string, Result<int64_t>> results;
  std::mutex resultsMu;
  const auto registerName = [&](const std::string& name) {
    Result<int64_t> r = writer->registerPlayer(name, "hash", "now");
    std::lock_guard lock(resultsMu);
    results.insert_or_assign(name, std::move(r));
  };
  std::vector<std::thread> threads;
  threads.emplace_back(registerName, "gate");
  engine.waitForGate();
  for (const char* name : {"a", "bad", "c"}) threads.emplace_back(registerName, name);
  std::this_thread::sleep_for(300ms);  // far longer than handing a write in takes
  engine.openGate();
  for (auto& t : threads) t.join();

  ASSERT_TRUE(results.at("gate").ok());
  EXPECT_EQ(results.at("bad").message(), "bad write");
  for (const char* name : {"a", "c"}) {
    const Result<int64_t>& r = results.at(name);
    if (c.othersLand) {
      EXPECT_TRUE(r.ok()) << name << ": " << r.message();
    } else {
      // In a transaction that did not commit: never reported as made.
      EXPECT_EQ(r.message(), "bad write") << name;
    }
  }
  if (c.othersLand) {
    EXPECT_NE(*results.at("a"), *results.at("c"));
  }
  EXPECT_EQ(writer->transactionsCommitted(), c.commits);
  EXPECT_TRUE(writer->close(5s));
  const std::vector<std::string> log = engine.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ROLLBACK TO"), c.rolledBackToOne ? 1 : 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "ROLLBACK"), c.rolledBackToOne ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, GroupCommitFaultTest,
                         ::testing::Values(
                             // The write's own failure: undone to its savepoint, the batch commits.
                             FaultCase{"Write", Fault::kWrite, true, 2, true},
                             // The engine ended the transaction over it: it fails alone, the
                             // others go again in the next transaction.
                             FaultCase{"Transaction", Fault::kTransaction, true, 2, false},
                             // The connection went: the transaction went with it, and so does
                             // every write in it.
                             FaultCase{"Connection", Fault::kConnection, false, 1, false}),
                         [](const ::testing::TestParamInfo<FaultCase>& faultCase) {
                           return faultCase.param.name;
                         });

}  // namespace
}  // namespace fernwick::db
