// The registry: who is online. Safe to call from any thread.
//
// Lock rules, for mu, each Player's mutex, the chat log's chatMutex and
// nothing else (a connection's write lock is never held with any of them):
//   1. mu is always the innermost lock: nothing else is requested while it is
//      held. Under mu only map operations happen, and in a takeover the
//      close of the displaced connection and the takeover's log line.
//   2. A session thread never holds two of these locks at once.
//   3. The tick holds at most one Player's lock at a time; under it it may
//      take mu (reader) and chatMutex (writer), to post a CHAT. It never
//      takes a Player's lock under chatMutex.
//   4. No lock is held across a network write or a store call.
// So the only nesting is Player -> mu and Player -> chatMutex: no cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/actions.pb.h"
#include "server/wire/codec.h"
#include "server/net/connection.h"
#include "common/log.h"

namespace fernwick {

// One logged-in player. Shared by the registry, the sessions that admitted it
// and a tick's copies.
class Player {
 public:
  Player(int64_t id, std::string username, int64_t x, int64_t y)
      : ID(id), Username(std::move(username)), UsernameIsUtf8(isValidUtf8(Username)), X(x), Y(y) {}

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  std::mutex& mutex() { return mu_; }

  // constant after construction; read without the lock
  const int64_t ID;
  const std::string Username;
  const bool UsernameIsUtf8;  // a name that is not cannot be encoded

  // guarded by mutex()
  int64_t X;
  int64_t Y;
  int64_t LastSeenMsgTimestamp = 0;

 private:
  std::mutex mu_;
};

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
                        std::shared_ptr<Connection> conn);
  // Appends actions, in order, to the id's queue (made when missing).
  void queueActions(int64_t id, ActionList actions);
  std::shared_ptr<Player> findPlayer(int64_t id);
  // Deletes the id from all three maps, unless another connection than conn
  // is registered for it.
  void removePlayer(int64_t id, const Connection* conn);

  struct Snapshot {
    std::unordered_map<int64_t, std::shared_ptr<Player>> players;
    std::unordered_map<int64_t, std::shared_ptr<Connection>> conns;
    std::unordered_map<int64_t, ActionList> actions;  // non-empty queues only
  };
  // Copies players and playerConns and takes every non-empty queue, leaving
  // an empty one in its place.
  Snapshot snapshotRegistry();

 private:
  LineWriter& log_;

  std::shared_mutex mu;
  // guarded by mu
  std::unordered_map<int64_t, std::shared_ptr<Player>> players;
  std::unordered_map<int64_t, std::shared_ptr<Connection>> playerConns;
  std::unordered_map<int64_t, ActionList> actionQueue;
};

}  // namespace fernwick
