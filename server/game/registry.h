// The registry: who is online. Safe to call from any thread; the lock order
// is in docs/threads.md: mu is taken last, after a Player's lock, and under
// it only map operations happen (and a takeover's close and log line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/mutex.h"
#include "protocol/actions.pb.h"
#include "server/game/player.h"
#include "server/net/connection.h"

namespace fernwick {

using ActionList = std::vector<actions::Action>;

class Registry {
 public:
  explicit Registry(LineWriter& log) : log_(log) {}

  struct Admission {
    std::shared_ptr<Player> player;
    bool isNew;
  };
  // Enters the player with its connection, or takes over the record of a
  // player already online: the old connection is closed and replaced, the
  // record keeps its name, read-mark and queue and moves to (x, y).
  Admission admitPlayer(int64_t id, const std::string& username, int64_t x, int64_t y,
                        std::shared_ptr<Connection> conn) EXCLUDES(mu);
  // Appends actions, in order, to the id's queue (made when missing).
  void queueActions(int64_t id, ActionList actions) EXCLUDES(mu);
  std::shared_ptr<Player> findPlayer(int64_t id) EXCLUDES(mu);
  // Deletes the id from all three maps, unless another connection than conn
  // is registered for it.
  void removePlayer(int64_t id, const Connection* conn) EXCLUDES(mu);

  struct Snapshot {
    std::unordered_map<int64_t, std::shared_ptr<Player>> players;
    std::unordered_map<int64_t, std::shared_ptr<Connection>> conns;
    std::unordered_map<int64_t, ActionList> actions;  // non-empty queues only
  };
  // Copies players and playerConns and takes every non-empty queue, leaving
  // an empty one in its place.
  Snapshot snapshotRegistry() EXCLUDES(mu);

 private:
  LineWriter& log_;

  // A tick may look a player up while it holds that player's lock.
  SharedMutex mu ACQUIRED_AFTER(Player::mu_);
  std::unordered_map<int64_t, std::shared_ptr<Player>> players GUARDED_BY(mu);
  std::unordered_map<int64_t, std::shared_ptr<Connection>> playerConns GUARDED_BY(mu);
  std::unordered_map<int64_t, ActionList> actionQueue GUARDED_BY(mu);
};

}  // namespace fernwick
