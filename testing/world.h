// A server's shared state without sockets, filled for benchmarks: N players
// online, a full chat log, and read-marks spread the way a running server has
// them. One World belongs to one benchmark thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "db/player_store.h"
#include "protocol/constants.h"
#include "server/game/address_limiter.h"
#include "server/game/chat_log.h"
#include "server/game/context.h"
#include "server/game/registry.h"
#include "server/game/tick.h"
#include "server/limits.h"
#include "server/net/flusher.h"
#include "testing/temp_dir.h"

namespace fernwick::test {

// How the clients' read-marks stand at the start of a tick, in percent of
// the players; the rest have seen every line.
struct MarkSpread {
  int newThisTick = 70;  // missed only the lines posted since the last tick
  int behind = 15;       // a random run of the log is new to them
  int catchUp = 5;       // mark 0: the newest 5 lines
};

// Lines posted since the last tick, new to most clients.
inline constexpr size_t kLinesThisTick = 3;

class World {
 public:
  // players: how many are online, ids 1..players. chatLines: lines in the log
  // (it keeps the newest 100).
  explicit World(size_t players, size_t chatLines = 100, MarkSpread spread = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  ServerContext& context() { return ctx_; }
  // A tick on the caller's thread alone, at a fixed tick number.
  Tick& tick() { return tick_; }
  // The tick number tick() puts in its frames.
  int64_t tickNumber() const;
  ChatLog& chat() { return chat_; }
  Registry::Snapshot& snapshot() { return snap_; }
  // The snapshot's players in its own iteration order.
  const std::vector<Player*>& players() const { return order_; }

  // Puts every read-mark back where the constructor left it (frameOf
  // advances them).
  void resetMarks();

  // Queues one MOVE per player and takes the queues into snapshot().actions.
  void queueOneMoveEach();

 private:
  TempDir dir_;
  LineWriter log_;
  LineWriter out_;
  std::unique_ptr<db::PlayerStore> store_;
  RegistrationLimiter limiter_;
  LoginLimiter loginLimiter_;
  AccountLoginLimiter accountLimiter_;
  Registry registry_;
  int64_t nextStamp_;  // the chat log's clock: 1 ms per line
  ChatLog chat_;
  Flusher flusher_;
  FlushingSender sender_{flusher_};
  Metrics metrics_{monotonicNowNanos, kTickPeriod};
  CoalescedLog preLoginLog_{log_, kPreLoginLogLinesPerSecond};
  ServerContext ctx_;
  Tick tick_;

  Registry::Snapshot snap_;
  std::vector<Player*> order_;
  std::vector<int64_t> marks_;  // parallel to order_
};

// Set-up that fails leaves nothing worth measuring: says why and aborts.
[[noreturn]] void die(const std::string& what);

// A client's frame of this tick by frameFor, its read-mark advanced. The
// world's texts are all valid UTF-8, so a frame is always made.
std::shared_ptr<const std::string> frameOf(TickFrames& frames, World& world, Player& player);

// Sum of the frame sizes of one tick made with prepareFrames and frameFor;
// leaves the marks as they were.
size_t encodeOnceTickBytes(World& world);

}  // namespace fernwick::test
