// The registry: who is online, with the connection each player receives
// snapshots on and the actions it has sent that no tick has taken yet. Safe
// to call from any thread; the lock order is in docs/threads.md: mu is taken
// last, after a Player's lock, and under it only map operations happen (and a
// takeover's close and log line).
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
  // Deletes the id's record, connection and queue, unless another connection
  // than conn is registered for it.
  void removePlayer(int64_t id, const Connection* conn) EXCLUDES(mu);

  // What one tick works on, taken in one hold of mu.
  struct Snapshot {
    // A player online, with the connection it receives snapshots on.
    struct Target {
      int64_t id;
      std::shared_ptr<Player> player;
      std::shared_ptr<Connection> conn;
    };
    // The actions taken from one queue; player is null for an id that had no
    // record, whose actions are discarded.
    struct Queued {
      int64_t id;
      std::shared_ptr<Player> player;
      ActionList actions;
    };
    std::vector<Target> targets;
    std::vector<Queued> actions;  // non-empty queues only
  };
  // Every player online with its connection, and every non-empty queue,
  // taken: an empty queue is left in its place.
  Snapshot snapshotRegistry() EXCLUDES(mu);

 private:
  // An id's place in the registry. From admission to removal it has the
  // record and the connection. Without them it holds only a queue: that of a
  // session whose player a tick dropped after a failed write, which goes on
  // queuing until its clean-up removes the entry (a tick discards what it
  // queued, unless the player is admitted again first).
  struct Entry {
    std::shared_ptr<Player> player;
    std::shared_ptr<Connection> conn;
    ActionList queue;
  };

  LineWriter& log_;

  // A tick may look a player up while it holds that player's lock.
  SharedMutex mu ACQUIRED_AFTER(Player::mu_);
  std::unordered_map<int64_t, Entry> entries GUARDED_BY(mu);
};

}  // namespace fernwick
