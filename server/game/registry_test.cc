#include "server/game/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/limits.h"
#include "server/wire/framing.h"
#include "testing/builders.h"
#include "testing/captured_log.h"
#include "testing/dated_line.h"
#include "testing/sockets.h"

namespace fernwick {
namespace {

using actions::Action;

namespace build = test::build;

// The actions as comparable text.
std::vector<std::string> texts(const ActionList& list) {
  // Generated protobuf messages have no operator==, so lists are compared as one line of text per
  // action, which also makes a failed comparison readable.
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ShortDebugString());
  return out;
}

std::vector<std::string> texts(std::initializer_list<Action> list) { return texts(ActionList(list)); }

// A snapshot by id: its records, connections and taken queues. A queue's
// record must be the one the snapshot lists for the id (none for an id
// without one).
struct ById {
  std::map<int64_t, std::shared_ptr<Player>> players;
  std::map<int64_t, std::shared_ptr<Connection>> conns;
  std::map<int64_t, ActionList> actions;
};

// Takes the snapshot by value because the queues are moved out of it. Targets are read first, so
// that each queue's record can be checked against the one listed for its id.
ById byId(Registry::Snapshot snap) {
  ById out;
  for (auto& t : snap.targets) {
    // emplace reports false in second when the id is already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(out.players.emplace(t.id, t.player).second) << "player " << t.id << " listed twice";
    out.conns.emplace(t.id, t.conn);
  }
  for (auto& q : snap.actions) {
    auto listed = out.players.find(q.id);
    EXPECT_EQ(q.player, listed == out.players.end() ? nullptr : listed->second) << "queue of " << q.id;
    EXPECT_TRUE(out.actions.emplace(q.id, std::move(q.actions)).second) << "queue " << q.id << " taken twice";
  }
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Each pair is held by its own pointer, so a reference returned here stays valid when a later
  // call makes the vector grow.
  test::SocketPair& newConn() {
    pairs_.push_back(std::make_unique<test::SocketPair>(test::unixPair()));
    return *pairs_.back();
  }

  // Declared before registry_, which keeps a reference to the log's writer. Members are destroyed
  // in reverse order, so the log outlives the registry.
  test::CapturedLines log_;
  Registry registry_{log_.writer()};
  std::vector<std::unique_ptr<test::SocketPair>> pairs_;
};

// A first admission builds the record from the arguments and registers the connection, so
// findPlayer and the snapshot must both hand out that same record.
TEST_F(RegistryTest, AdmitNewPlayer) {
  auto& c = newConn();
  auto admission = registry_.admitPlayer(7, "ann", 3, -4, c.conn);
  EXPECT_TRUE(admission.isNew);
  ASSERT_TRUE(admission.player);
  EXPECT_EQ(admission.player->ID, 7);
  EXPECT_EQ(admission.player->Username, "ann");
  {
    MutexLock lock(admission.player->mutex());
    EXPECT_EQ(admission.player->X, 3);
    EXPECT_EQ(admission.player->Y, -4);
    EXPECT_EQ(admission.player->LastSeenMsgTimestamp, 0);
  }
  EXPECT_EQ(registry_.findPlayer(7), admission.player);
  EXPECT_EQ(registry_.findPlayer(8), nullptr);
  EXPECT_FALSE(c.conn->isClosed());
  EXPECT_TRUE(log_.lines().empty()) << "a new admission writes no log line";

  auto snap = byId(registry_.snapshotRegistry());
  ASSERT_EQ(snap.players.size(), 1u);
  EXPECT_EQ(snap.players.at(7), admission.player);
  ASSERT_EQ(snap.conns.size(), 1u);
  EXPECT_EQ(snap.conns.at(7), c.conn);
  EXPECT_TRUE(snap.actions.empty());
}

TEST_F(RegistryTest, PositionsBeyond32BitsAreKept) {
  auto& c = newConn();
  // 2^40 does not fit in 32 bits, so a narrowing on the way into the record would change it. The
  // opposite signs also show up swapped coordinates.
  const int64_t big = int64_t{1} << 40;
  auto admission = registry_.admitPlayer(1, "far", big, -big, c.conn);
  MutexLock lock(admission.player->mutex());
  EXPECT_EQ(admission.player->X, big);
  EXPECT_EQ(admission.player->Y, -big);
}

TEST_F(RegistryTest, TakeoverClosesTheOldConnectionAndKeepsTheRecord) {
  auto& oldConn = newConn();
  auto& newConnPair = newConn();
  auto first = registry_.admitPlayer(7, "ann", 1, 2, oldConn.conn);
  ASSERT_TRUE(first.isNew);
  {
    MutexLock lock(first.player->mutex());
    // A newly built record starts with a mark of 0, so this value tells whether the takeover kept
    // the old record's state.
    first.player->LastSeenMsgTimestamp = 12345;
  }
  // No snapshot is taken before the takeover, so these actions are still in the entry when the
  // connection is replaced.
  registry_.queueActions(7, {build::move(9, 9), build::chat("queued by the old session")});

  // Passes (30, 40) while the record stands at (1, 2); the checks below expect the record's own
  // position to win.
  auto second = registry_.admitPlayer(7, "ann", 30, 40, newConnPair.conn);
  EXPECT_FALSE(second.isNew);
  EXPECT_EQ(second.player, first.player) << "a takeover keeps the one record";
  EXPECT_EQ(second.player->Username, "ann");
  {
    // Where the player stands, not the older position the login loaded.
    MutexLock lock(second.player->mutex());
    EXPECT_EQ(second.player->X, 1);
    EXPECT_EQ(second.player->Y, 2);
    EXPECT_EQ(second.player->LastSeenMsgTimestamp, 12345);
  }

  // The old connection is closed: its reader fails, its peer sees the end.
  ASSERT_TRUE(oldConn.conn->isClosed()) << "(the reads below would block)";
  EXPECT_FALSE(newConnPair.conn->isClosed());
  BufferedReader reader(*oldConn.conn);
  auto failure = readMessage(reader);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.message(), kClosedConnection);
  EXPECT_EQ(test::readToEnd(oldConn.peer.get()), "");

  auto snap = byId(registry_.snapshotRegistry());
  ASSERT_EQ(snap.players.size(), 1u);
  EXPECT_EQ(snap.players.at(7), first.player);
  ASSERT_EQ(snap.conns.size(), 1u);
  EXPECT_EQ(snap.conns.at(7), newConnPair.conn);
  ASSERT_EQ(snap.actions.count(7), 1u) << "the displaced session's queue is kept";
  EXPECT_EQ(texts(snap.actions.at(7)), texts({build::move(9, 9), build::chat("queued by the old session")}));

  auto lines = log_.lines();
  // Stops the test here if no line was written, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  std::string message;
  // The date at the start of the line differs from run to run, so it is split off and only the
  // message is compared.
  EXPECT_TRUE(test::splitDatedLine(lines[0], nullptr, &message)) << lines[0];
  EXPECT_EQ(message, "Player 7 (ann) is already logged in, forcing disconnect of old session");
}

// Three admissions of one id make two takeovers: each closes the connection registered just before
// it and writes one log line.
TEST_F(RegistryTest, TakeoverKeepsTheRecordsNameAndLogsEachTime) {
  auto& a = newConn();
  auto& b = newConn();
  auto& c = newConn();
  auto first = registry_.admitPlayer(2, "bo", 0, 0, a.conn);
  registry_.admitPlayer(2, "bo", 1, 1, b.conn);
  // The name differs in case only. A record's name is constant, so the spelling from the first
  // admission must remain.
  auto third = registry_.admitPlayer(2, "Bo", 5, 6, c.conn);
  EXPECT_FALSE(third.isNew);
  EXPECT_EQ(third.player, first.player);
  EXPECT_EQ(third.player->Username, "bo");
  EXPECT_TRUE(a.conn->isClosed());
  EXPECT_TRUE(b.conn->isClosed());
  EXPECT_FALSE(c.conn->isClosed());
  EXPECT_EQ(log_.lines().size(), 2u);
  auto snap = byId(registry_.snapshotRegistry());
  EXPECT_EQ(snap.conns.at(2), c.conn);
}

TEST_F(RegistryTest, OtherPlayersAreUntouchedByATakeover) {
  auto& a = newConn();
  auto& b = newConn();
  auto& c = newConn();
  registry_.admitPlayer(1, "ann", 0, 0, a.conn);
  auto bo = registry_.admitPlayer(2, "bo", 4, 4, b.conn);
  // A takeover of id 1 only. The entry of id 2 must keep both its connection and its position.
  registry_.admitPlayer(1, "ann", 1, 1, c.conn);
  EXPECT_FALSE(b.conn->isClosed());
  MutexLock lock(bo.player->mutex());
  EXPECT_EQ(bo.player->X, 4);
}

TEST_F(RegistryTest, QueueActionsForAnIdWithoutARecordCreatesTheEntry) {
  // The first call creates an entry that holds nothing but a queue, and the second appends to it,
  // so the three actions come out in the order sent.
  registry_.queueActions(99, {build::move(1, 2)});
  registry_.queueActions(99, {build::chat("a"), build::chat("b")});
  EXPECT_EQ(registry_.findPlayer(99), nullptr) << "queueing makes no record";
  auto snap = byId(registry_.snapshotRegistry());
  EXPECT_TRUE(snap.players.empty());
  EXPECT_TRUE(snap.conns.empty());
  ASSERT_EQ(snap.actions.count(99), 1u);
  EXPECT_EQ(texts(snap.actions.at(99)), texts({build::move(1, 2), build::chat("a"), build::chat("b")}));

  // Taken: the next snapshot has nothing for it.
  EXPECT_TRUE(registry_.snapshotRegistry().actions.empty());
}

TEST_F(RegistryTest, SnapshotTakesOnlyNonEmptyQueuesAndLeavesEmptyOnesInPlace) {
  auto& a = newConn();
  auto& b = newConn();
  registry_.admitPlayer(1, "ann", 0, 0, a.conn);
  registry_.admitPlayer(2, "bo", 0, 0, b.conn);
  registry_.queueActions(1, {build::move(5, 5)});
  // This creates no work for a tick: with neither actions nor drops, id 2 is listed among the
  // targets but not among the queues.
  registry_.queueActions(2, {});  // an empty entry

  auto snap = byId(registry_.snapshotRegistry());
  EXPECT_EQ(snap.players.size(), 2u);
  EXPECT_EQ(snap.conns.size(), 2u);
  ASSERT_EQ(snap.actions.size(), 1u);
  EXPECT_EQ(texts(snap.actions.at(1)), texts({build::move(5, 5)}));

  // Emptied, not removed: new actions join the same entry and come out in order.
  auto second = byId(registry_.snapshotRegistry());
  EXPECT_TRUE(second.actions.empty());
  EXPECT_EQ(second.players.size(), 2u);
  registry_.queueActions(1, {build::move(6, 6)});
  registry_.queueActions(1, {build::move(7, 7)});
  // Id 2 had nothing to take in either earlier snapshot, and its queue must still accept actions.
  registry_.queueActions(2, {build::chat("now")});
  auto third = byId(registry_.snapshotRegistry());
  ASSERT_EQ(third.actions.size(), 2u);
  EXPECT_EQ(texts(third.actions.at(1)), texts({build::move(6, 6), build::move(7, 7)}));
  EXPECT_EQ(texts(third.actions.at(2)), texts({build::chat("now")}));
}

TEST_F(RegistryTest, SnapshotIsACopy) {
  auto& a = newConn();
  auto& b = newConn();
  auto ann = registry_.admitPlayer(1, "ann", 0, 0, a.conn);
  auto snap = byId(registry_.snapshotRegistry());
  // Both changes come after the copy was taken: bo must not appear in it, and ann must not vanish
  // from it.
  registry_.admitPlayer(2, "bo", 0, 0, b.conn);
  registry_.removePlayer(1, a.conn.get());
  // The earlier copy still lists ann and shares her record and connection.
  ASSERT_EQ(snap.players.size(), 1u);
  EXPECT_EQ(snap.players.at(1), ann.player);
  EXPECT_EQ(snap.conns.at(1), a.conn);
  auto now = byId(registry_.snapshotRegistry());
  EXPECT_EQ(now.players.count(1), 0u);
  EXPECT_EQ(now.players.count(2), 1u);
}

TEST_F(RegistryTest, RemovePlayerWithItsOwnConnectionDeletesEverything) {
  auto& a = newConn();
  auto admission = registry_.admitPlayer(3, "cy", 0, 0, a.conn);
  registry_.queueActions(3, {build::move(1, 1)});
  // The only session leaves with the connection that is registered, so its count falls to 0 and
  // the whole entry is erased, queue included.
  registry_.removePlayer(3, a.conn.get());
  EXPECT_EQ(registry_.findPlayer(3), nullptr);
  auto snap = byId(registry_.snapshotRegistry());
  EXPECT_TRUE(snap.players.empty());
  EXPECT_TRUE(snap.conns.empty());
  EXPECT_TRUE(snap.actions.empty());
  EXPECT_FALSE(a.conn->isClosed()) << "removePlayer does not close the connection";
  // The record lives on with its holder, usable under its lock.
  MutexLock lock(admission.player->mutex());
  admission.player->X = 8;
  EXPECT_EQ(admission.player->X, 8);
}

TEST_F(RegistryTest, RemovePlayerWithAnotherConnectionRegisteredChangesNothing) {
  auto& oldConn = newConn();
  auto& current = newConn();
  registry_.admitPlayer(7, "ann", 0, 0, oldConn.conn);
  auto taken = registry_.admitPlayer(7, "ann", 1, 1, current.conn);
  registry_.queueActions(7, {build::move(2, 2)});

  // The displaced session cleans up with its own (old) connection.
  registry_.removePlayer(7, oldConn.conn.get());
  EXPECT_EQ(registry_.findPlayer(7), taken.player);
  auto snap = byId(registry_.snapshotRegistry());
  EXPECT_EQ(snap.players.size(), 1u);
  EXPECT_EQ(snap.conns.at(7), current.conn);
  ASSERT_EQ(snap.actions.count(7), 1u);
  EXPECT_EQ(texts(snap.actions.at(7)), texts({build::move(2, 2)}));

  // A null connection is "another" one too.
  registry_.removePlayer(7, nullptr);
  // The null call lowered the session count from 1 to 0, yet the entry stays: release returns at
  // the connection check before it can take the player offline or erase anything.
  EXPECT_EQ(registry_.findPlayer(7), taken.player);
}

TEST_F(RegistryTest, RemovePlayerWithNoConnectionRegisteredStillDeletesTheQueue) {
  auto& someConn = newConn();
  // Queued without an admission, so the entry has no connection to compare with. Release goes past
  // that check, and an offline entry without sessions is erased together with its queue.
  registry_.queueActions(8, {build::move(1, 1)});
  registry_.removePlayer(8, someConn.conn.get());
  EXPECT_TRUE(registry_.snapshotRegistry().actions.empty());

  // With a null connection as well.
  registry_.queueActions(9, {build::move(1, 1)});
  registry_.removePlayer(9, nullptr);
  EXPECT_TRUE(registry_.snapshotRegistry().actions.empty());

  // And a later queue for the id starts afresh.
  registry_.queueActions(8, {build::chat("new")});
  auto snap = byId(registry_.snapshotRegistry());
  EXPECT_EQ(texts(snap.actions.at(8)), texts({build::chat("new")}));
}

TEST_F(RegistryTest, RemovePlayerForAnUnknownIdChangesNothing) {
  auto& a = newConn();
  auto& b = newConn();
  auto ann = registry_.admitPlayer(1, "ann", 0, 0, a.conn);
  registry_.queueActions(1, {build::move(3, 3)});
  // Id 50 has a queue but no record, so the checks below cover both kinds of entry.
  registry_.queueActions(50, {build::move(4, 4)});

  // Id 42 has no entry, so release returns at once whichever connection is passed, even the one
  // registered for ann.
  registry_.removePlayer(42, b.conn.get());
  registry_.removePlayer(42, a.conn.get());
  registry_.removePlayer(42, nullptr);

  EXPECT_EQ(registry_.findPlayer(1), ann.player);
  auto snap = byId(registry_.snapshotRegistry());
  EXPECT_EQ(snap.players.size(), 1u);
  EXPECT_EQ(snap.conns.at(1), a.conn);
  ASSERT_EQ(snap.actions.size(), 2u);
  EXPECT_EQ(texts(snap.actions.at(1)), texts({build::move(3, 3)}));
  EXPECT_EQ(texts(snap.actions.at(50)), texts({build::move(4, 4)}));
  EXPECT_FALSE(a.conn->isClosed());
}

// What one tick takes from a player's queue: the first hundred actions, of
// which at most three CHATs, none longer than a thousand bytes. The rest is
// counted for the tick's log, and the next snapshot starts afresh.
TEST_F(RegistryTest, QueuesTakeATicksWorthAndCountTheRest) {
  const std::string longest(kMaxChatBytes, 'c');
  struct Case {
    const char* what;
    std::vector<ActionList> batches;
    size_t queued;
    DroppedActions dropped;
  };
  const Case cases[] = {
      {"a flood of moves in one batch", {ActionList(150, build::move(1, 1))}, 100, {50, 0, 0}},
      {"the limit spans batches",
       {ActionList(60, build::move(1, 1)), ActionList(60, build::move(2, 2))},
       100,
       {20, 0, 0}},
      {"exactly the limit", {ActionList(100, build::move(1, 1))}, 100, {}},
      {"chat over the rate", {ActionList(5, build::chat("hi"))}, 3, {0, 2, 0}},
      {"the rate spans batches",
       {{build::chat("a"), build::chat("b")}, {build::chat("c"), build::chat("d")}},
       3,
       {0, 1, 0}},
      {"a thousand bytes is fine, one more is not",
       {{build::chat(longest), build::chat(longest + "!"), build::move(1, 1)}},
       2,
       {0, 0, 1}},
      {"a line too long does not use up the rate",
       {{build::chat(longest + "!"), build::chat("a"), build::chat("b"), build::chat("c"), build::chat("d")}},
       3,
       {0, 1, 1}},
      {"nothing queued, drops only", {ActionList(4, build::chat(longest + "!"))}, 0, {0, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& batch : c.batches) registry_.queueActions(5, batch);
    auto snap = registry_.snapshotRegistry();
    ASSERT_EQ(snap.actions.size(), 1u);
    const auto& queued = snap.actions[0];
    EXPECT_EQ(queued.actions.size(), c.queued);
    EXPECT_EQ(queued.dropped.overQueueLimit, c.dropped.overQueueLimit);
    EXPECT_EQ(queued.dropped.overChatRate, c.dropped.overChatRate);
    EXPECT_EQ(queued.dropped.chatTooLong, c.dropped.chatTooLong);
    EXPECT_TRUE(registry_.snapshotRegistry().actions.empty()) << "counts are taken with the queue";
  }
  // A tick's worth again after each snapshot, through the session's path too.
  actions::ActionBatch batch;
  for (int i = 0; i < 3; ++i) *batch.add_actions() = build::chat("again");
  for (int i = 0; i < 120; ++i) *batch.add_actions() = build::move(i, i);
  registry_.queueActions(5, *batch.mutable_actions(), static_cast<size_t>(batch.actions_size()));
  auto snap = registry_.snapshotRegistry();
  ASSERT_EQ(snap.actions.size(), 1u);
  // The earliest are taken, in the order sent.
  const ActionList& taken = snap.actions[0].actions;
  ASSERT_EQ(taken.size(), 100u);
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].ShortDebugString(),
              (i < 3 ? build::chat("again") : build::move(static_cast<int>(i) - 3, static_cast<int>(i) - 3))
                  .ShortDebugString());
  }
  EXPECT_EQ(snap.actions[0].dropped.overQueueLimit, 23u);

  // A batch of which the decoder kept only the first hundred: the others
  // count as dropped all the same, as they would if they had been kept.
  registry_.queueActions(5, ActionList(30, build::move(1, 1)));
  batch.mutable_actions()->DeleteSubrange(100, batch.actions_size() - 100);
  registry_.queueActions(5, *batch.mutable_actions(), 500000);
  snap = registry_.snapshotRegistry();
  ASSERT_EQ(snap.actions.size(), 1u);
  EXPECT_EQ(snap.actions[0].actions.size(), 100u);
  EXPECT_EQ(snap.actions[0].dropped.overQueueLimit, 500000u - 70u);
}

// A tick that fails to write takes the player offline, but the record stays
// with its session until that has saved it: a login meanwhile takes it up
// where the player stood, announced as new since the others saw it leave.
TEST_F(RegistryTest, DroppedPlayerKeepsItsRecordForTheNextLogin) {
  auto& a = newConn();
  auto& b = newConn();
  auto first = registry_.admitPlayer(6, "eve", 1, 1, a.conn);
  {
    MutexLock lock(first.player->mutex());
    // Moves the live position away from the (1, 1) that both logins pass, so X shows which of the
    // two was used.
    first.player->X = 40;
  }
  registry_.queueActions(6, {build::move(2, 2)});
  // The session count stays at 1, so the entry keeps its record although the player is now
  // offline.
  registry_.dropPlayer(6, a.conn.get());
  EXPECT_EQ(registry_.findPlayer(6), nullptr);
  auto snap = registry_.snapshotRegistry();
  EXPECT_TRUE(snap.targets.empty());
  EXPECT_TRUE(snap.actions.empty()) << "the queue went with the player";

  // The entry still has its record, so this takes it up and does not compare the departure count.
  auto again = registry_.admitPlayer(6, "eve", 1, 1, b.conn, registry_.departures(6));
  EXPECT_TRUE(again.isNew);
  EXPECT_EQ(again.player, first.player);
  {
    MutexLock lock(again.player->mutex());
    EXPECT_EQ(again.player->X, 40);
  }
  EXPECT_TRUE(log_.lines().empty()) << "no takeover: the player was offline";
  EXPECT_FALSE(b.conn->isClosed());

  // The dropped session leaves; the newer one keeps the player, then leaves.
  registry_.removePlayer(6, a.conn.get());
  EXPECT_EQ(registry_.findPlayer(6), again.player);
  registry_.removePlayer(6, b.conn.get());
  EXPECT_EQ(registry_.findPlayer(6), nullptr);
  // Without a departure count the position is accepted as given, even though a record of this id
  // has just left.
  EXPECT_TRUE(registry_.admitPlayer(6, "eve", 0, 0, b.conn).isNew);
  // first still holds the old record, so its memory cannot have been reused and a different
  // pointer means a different record.
  EXPECT_NE(registry_.findPlayer(6), first.player);
}

// A login loads the position, then admits. A record that left in between
// may have been saved after the load: the login must load again.
TEST_F(RegistryTest, LoginLoadedBeforeADepartureLoadsAgain) {
  auto& a = newConn();
  auto& b = newConn();
  registry_.admitPlayer(3, "cy", 0, 0, a.conn);
  registry_.dropPlayer(3, a.conn.get());
  // Read while the dropped session still holds the record. Dropping is not yet a departure; the
  // removal below is, and it raises the count past this value.
  const uint64_t beforeTheSave = registry_.departures(3);
  // Ids are counted in 256 stripes by remainder, so 3 and 4 have separate counts, whereas 3 and
  // 259 would share one.
  const uint64_t otherID = registry_.departures(4);
  registry_.removePlayer(3, a.conn.get());  // its session saved, then left

  // The counts differ, so the position (1, 1) may be older than what was saved, and the admission
  // is refused without creating an entry.
  EXPECT_EQ(registry_.admitPlayer(3, "cy", 1, 1, b.conn, beforeTheSave).player, nullptr);
  EXPECT_EQ(registry_.findPlayer(3), nullptr) << "nothing admitted";
  EXPECT_EQ(registry_.departures(4), otherID) << "another id's count stays";
  // Reading the count again stands for a second load: nothing has left since, so it matches and
  // the player is admitted at (7, 7).
  auto loadedAgain = registry_.admitPlayer(3, "cy", 7, 7, b.conn, registry_.departures(3));
  ASSERT_TRUE(loadedAgain.player);
  EXPECT_TRUE(loadedAgain.isNew);

  // A takeover uses the live record, however stale the load.
  auto& c = newConn();
  // The count is compared only when there is no record to take over, so the stale value does no
  // harm here and X stays 7 instead of becoming 0.
  auto taken = registry_.admitPlayer(3, "cy", 0, 0, c.conn, beforeTheSave);
  EXPECT_EQ(taken.player, loadedAgain.player);
  MutexLock lock(taken.player->mutex());
  EXPECT_EQ(taken.player->X, 7);
}

// Only the newest admission of a record saves it when its session ends; the
// ones it displaced (online or dropped after a failed write) leave without,
// whichever session ends first, and the record is let go with the last.
TEST_F(RegistryTest, OnlyTheNewestAdmissionOfARecordIsNotSuperseded) {
  auto& a = newConn();
  auto& b = newConn();
  auto& c = newConn();
  auto& d = newConn();
  auto first = registry_.admitPlayer(5, "fay", 0, 0, a.conn);
  EXPECT_FALSE(registry_.superseded(5, first.generation));
  auto second = registry_.admitPlayer(5, "fay", 0, 0, b.conn);
  EXPECT_GT(second.generation, first.generation);
  EXPECT_TRUE(registry_.superseded(5, first.generation));
  EXPECT_FALSE(registry_.superseded(5, second.generation));

  // A tick drops the newest; a login takes the record up and supersedes it.
  registry_.dropPlayer(5, b.conn.get());
  EXPECT_FALSE(registry_.superseded(5, second.generation)) << "dropped, still the newest: it saves";
  auto third = registry_.admitPlayer(5, "fay", 0, 0, c.conn);
  EXPECT_EQ(third.player, first.player);
  EXPECT_TRUE(registry_.superseded(5, second.generation));

  // The newest ends before those it displaced: they stay superseded, and
  // the record stays theirs until the last has left.
  const uint64_t departures = registry_.departures(5);
  registry_.removePlayer(5, c.conn.get());
  EXPECT_EQ(registry_.findPlayer(5), nullptr);
  EXPECT_TRUE(registry_.superseded(5, first.generation));
  EXPECT_TRUE(registry_.superseded(5, second.generation));
  registry_.removePlayer(5, a.conn.get());
  EXPECT_EQ(registry_.departures(5), departures);
  registry_.removePlayer(5, b.conn.get());
  EXPECT_EQ(registry_.departures(5), departures + 1) << "let go with the last session";

  // A new record's first admission is nobody's successor.
  auto fresh = registry_.admitPlayer(5, "fay", 0, 0, d.conn);
  EXPECT_NE(fresh.player, first.player);
  EXPECT_FALSE(registry_.superseded(5, fresh.generation));
  EXPECT_FALSE(registry_.superseded(6, 0)) << "an id without a record";
}

TEST_F(RegistryTest, ReadmittedAfterRemovalIsNew) {
  auto& a = newConn();
  auto& b = newConn();
  auto first = registry_.admitPlayer(4, "dee", 0, 0, a.conn);
  {
    MutexLock lock(first.player->mutex());
    // The mark lives in the record alone and is no argument of admitPlayer, so it must be back at
    // 0 once the record has been let go.
    first.player->LastSeenMsgTimestamp = 77;
  }
  registry_.removePlayer(4, a.conn.get());
  auto again = registry_.admitPlayer(4, "dee", 2, 3, b.conn);
  EXPECT_TRUE(again.isNew);
  // Both records are held at the same time, so unequal pointers prove that a second one was built.
  EXPECT_NE(again.player, first.player);
  MutexLock lock(again.player->mutex());
  EXPECT_EQ(again.player->LastSeenMsgTimestamp, 0);
  // The entry was gone before the second login, so no old session was displaced and no takeover
  // line is written.
  EXPECT_TRUE(log_.lines().empty());
}

// A session decodes no more of a batch than the queue's room: the room left
// this tick, none once full, a tick's worth again after a snapshot.
TEST_F(RegistryTest, QueueRoomIsWhatTheQueueStillTakesThisTick) {
  EXPECT_EQ(registry_.queueRoom(5), kMaxQueuedActionsPerTick) << "an id with no entry";
  registry_.queueActions(5, ActionList(30, build::move(1, 1)));
  EXPECT_EQ(registry_.queueRoom(5), kMaxQueuedActionsPerTick - 30);
  registry_.queueActions(5, ActionList(90, build::move(2, 2)));
  EXPECT_EQ(registry_.queueRoom(5), 0u);
  // Chat lines past the rate take no room.
  (void)registry_.snapshotRegistry();
  EXPECT_EQ(registry_.queueRoom(5), kMaxQueuedActionsPerTick);
  registry_.queueActions(5, ActionList(5, build::chat("hi")));
  EXPECT_EQ(registry_.queueRoom(5), kMaxQueuedActionsPerTick - kMaxChatLinesPerTick);
}

}  // namespace
}  // namespace fernwick
