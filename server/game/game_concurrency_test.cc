// The chat log and the registry under many threads at once. CI runs these
// under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "server/game/chat_log.h"
#include "server/game/metrics.h"
#include "server/game/registry.h"
#include "server/limits.h"
#include "testing/captured_log.h"
#include "testing/sockets.h"

namespace fernwick {
namespace {

// ---------------------------------------------------------------------------
// Chat log.

TEST(ChatLogConcurrency, StampsStrictlyIncreaseAlongTheLogUnderManyWriters) {
  // A coarse clock: many lines share a reading, and readings jump back.
  std::atomic<int64_t> reads{0};
  ChatLog chat([&] {
    int64_t n = reads.fetch_add(1);
    return 1'000'000 + (n / 16) * 10 - (n % 5 == 0 ? 100 : 0);
  });

  constexpr int kThreads = 8;
  constexpr int kChatLinesEach = 200;
  std::atomic<bool> readerDone{false};
  std::atomic<bool> orderBroken{false};
  // Reads and trims as ticks do, up to the newest line it has seen.
  std::thread reader([&] {
    while (!readerDone.load()) {
      int64_t newest = chat.read([&](const ChatHistory& h) {
        for (size_t i = 1; i < h.size(); ++i) {
          if (h[i]->message.timestamp() <= h[i - 1]->message.timestamp()) orderBroken = true;
        }
        return h.empty() ? int64_t{0} : h.back()->message.timestamp();
      });
      chat.trim(newest);
    }
  });
  std::latch start(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kChatLinesEach; ++k) {
        if (t % 2 == 0) {
          chat.addSystemMessage("t" + std::to_string(t) + " " + std::to_string(k));
        } else {
          int32_t id = 1 + (t + k) % 4;
          std::string text = "t" + std::to_string(t) + " " + std::to_string(k);
          chat.addChatMessage(id, "p" + std::to_string(id), text);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  readerDone = true;
  reader.join();

  EXPECT_FALSE(orderBroken.load());
  EXPECT_EQ(reads.load(), kThreads * kChatLinesEach) << "one clock read per line";
  chat.trim(INT64_MAX);
  chat.read([&](const ChatHistory& h) {
    ASSERT_EQ(h.size(), kChatHistoryLines);
    for (size_t i = 1; i < h.size(); ++i) {
      EXPECT_GT(h[i]->message.timestamp(), h[i - 1]->message.timestamp()) << "at line " << i;
    }
  });
}

// ---------------------------------------------------------------------------
// A record's saves.

// A displaced session and the one that took over save the same record; the
// later save must take the position after the earlier one is done, so the
// store never ends up with the older of the two.
TEST(PlayerConcurrency, SavesOfOneRecordGoOneAtATime) {
  Player player(1, "ann", 1, 1);
  auto first = player.beginSave();
  std::atomic<bool> firstEnded{false};
  auto second = std::async(std::launch::async, [&] {
    auto position = player.beginSave();
    bool afterTheFirst = firstEnded.load();
    player.endSave();
    return std::make_pair(position, afterTheFirst);
  });
  // Give the second save time to reach its turn (it must wait there).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    MutexLock lock(player.mutex());
    player.X = 2;
  }
  firstEnded = true;
  player.endSave();
  auto [position, afterTheFirst] = second.get();
  EXPECT_EQ(first.x, 1);
  EXPECT_TRUE(afterTheFirst);
  EXPECT_EQ(position.x, 2);
}

// ---------------------------------------------------------------------------
// Registry.

TEST(RegistryConcurrency, TakeoversQueuesAndSnapshotsAtOnceKeepTheInvariants) {
  test::CapturedLines log;
  Registry registry(log.writer());
  constexpr int kSessions = 8;
  constexpr int kRounds = 50;
  constexpr int kActionsPerRound = 3;

  std::vector<test::SocketPair> pairs;
  for (int i = 0; i < kSessions * kRounds; ++i) pairs.push_back(test::unixPair());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> taken{0};
  std::atomic<bool> invariantBroken{false};
  auto snapshotter = std::thread([&] {
    while (!stop.load()) {
      auto snap = registry.snapshotRegistry();
      for (auto& queued : snap.actions) {
        if (queued.actions.empty()) invariantBroken = true;
        // Between two snapshots more than a tick's worth may come: counted.
        taken += static_cast<int64_t>(queued.actions.size() + queued.dropped.overQueueLimit);
      }
      for (auto& online : snap.targets) {
        if (!online.player || !online.conn) {
          invariantBroken = true;
          continue;
        }
        MutexLock lock(online.player->mutex());
        if (online.player->ID != online.id) invariantBroken = true;
      }
    }
  });

  std::latch start(kSessions);
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.emplace_back([&, s] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // Everyone logs in as player 1 (takeovers) and as a player of its own.
        auto& pair = pairs[static_cast<size_t>(s * kRounds + r)];
        registry.admitPlayer(1, "shared", s, r, pair.conn);
        auto own = registry.admitPlayer(100 + s, "own", r, r, pair.conn);
        {
          MutexLock lock(own.player->mutex());
          own.player->LastSeenMsgTimestamp = r;
        }
        actions::Action a;
        a.set_x(r);
        registry.queueActions(1, ActionList(kActionsPerRound / 2, a));
        registry.queueActions(100 + s, ActionList(kActionsPerRound - kActionsPerRound / 2, a));
        EXPECT_NE(registry.findPlayer(1), nullptr);
        // The own player's session ends each round (no takeovers of it).
        registry.removePlayer(100 + s, pair.conn.get());
        EXPECT_EQ(registry.findPlayer(100 + s), nullptr);
      }
    });
  }
  for (auto& t : sessions) t.join();
  stop = true;
  snapshotter.join();
  auto last = registry.snapshotRegistry();
  for (auto& queued : last.actions) {
    taken += static_cast<int64_t>(queued.actions.size() + queued.dropped.overQueueLimit);
  }

  EXPECT_FALSE(invariantBroken.load());
  // Queues of removed own-players may have been deleted before a snapshot
  // took them; the shared player's are never removed.
  EXPECT_LE(taken.load(), int64_t{kSessions} * kRounds * kActionsPerRound);
  EXPECT_GE(taken.load(), int64_t{kSessions} * kRounds * (kActionsPerRound / 2));
  auto shared =
      std::find_if(last.targets.begin(), last.targets.end(), [](const auto& t) { return t.id == 1; });
  ASSERT_NE(shared, last.targets.end());
  // Exactly one connection of player 1 is open: the last one stored.
  int open = 0;
  for (auto& pair : pairs) {
    if (!pair.conn->isClosed()) ++open;
  }
  EXPECT_EQ(open, 1) << "every displaced connection of player 1 is closed";
  EXPECT_FALSE(shared->conn->isClosed());
  EXPECT_EQ(log.lines().size(), static_cast<size_t>(kSessions * kRounds - 1)) << "one takeover line each";
}

// ---------------------------------------------------------------------------
// Figures.

// Senders, sessions and the tick report while pages read: nothing is lost,
// and a reader never sees a histogram count more than was recorded, nor a
// total go back.
TEST(MetricsConcurrency, ReportsFromManyThreadsAllCountWhileReadersRead) {
  Metrics metrics(monotonicNowNanos, std::chrono::milliseconds(600));
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> readerFaults{0};
  std::thread reader([&] {
    uint64_t lastStore = 0, lastLogins = 0;
    while (!done.load()) {
      auto f = metrics.read();
      uint64_t store = f.storeDurations.count();
      if (store < lastStore || f.logins < lastLogins || store > uint64_t{kThreads} * kEach) ++readerFaults;
      lastStore = store;
      lastLogins = f.logins;
      (void)metrics.playerList();
    }
  });
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        Metrics::OpenConnection open(metrics, t % 2 ? Framing::kLengthPrefixed : Framing::kWebSocket);
        metrics.storeCall(i * 1000);
        metrics.loginTried(i % 2 == 0, i % 3 != 0);
        metrics.failedWrite();
      }
    });
  }
  std::thread ticker([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 2000; ++i) {
      metrics.tickDone(metrics.now(), i, 100, 1, std::make_shared<const std::string>("list"));
      metrics.firingsMissed(i % 2);
    }
  });
  for (auto& t : threads) t.join();
  ticker.join();
  done = true;
  reader.join();

  auto f = metrics.read();
  EXPECT_EQ(readerFaults.load(), 0);
  const uint64_t all = uint64_t{kThreads} * kEach;
  EXPECT_EQ(f.storeDurations.count(), all);
  EXPECT_EQ(f.failedWrites, all);
  EXPECT_EQ(f.logins + f.loginRefusals + f.registrations + f.registrationRefusals, all);
  EXPECT_EQ(f.lastMinute.failedWrites, all);
  EXPECT_EQ(f.connections, (std::array<int64_t, kFramings>{0, 0}));
  EXPECT_EQ(f.ticks, 2000u);
  EXPECT_EQ(f.frameBytes, 200000u);
  EXPECT_EQ(f.missedFirings, 1000u);
}

}  // namespace
}  // namespace fernwick
