// The registry: who is online, with the connection each player receives
// snapshots on and the actions it has sent that no tick has taken yet. Safe
// to call from any thread; the lock order is in docs/threads.md: mu is taken
// last, after a Player's lock, and under it only map operations happen (and a
// takeover's close and log line).
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "actions/actions.pb.h"
#include "common/log.h"
#include "common/mutex.h"
#include "server/game/player.h"
#include "server/net/connection.h"

namespace fernwick {

using ActionList = std::vector<actions::Action>;

// What a player sent since the last tick that the tick's limits (limits.h)
// left out of its queue.
struct DroppedActions {
  uint64_t overQueueLimit = 0;  // any actions past kMaxQueuedActionsPerTick
  uint64_t overChatRate = 0;    // CHATs past kMaxChatLinesPerTick
  uint64_t chatTooLong = 0;     // CHATs longer than kMaxChatBytes
  bool any() const { return overQueueLimit || overChatRate || chatTooLong; }
};

class Registry {
 public:
  explicit Registry(LineWriter& log) : log_(log) {}

  struct Admission {
    // Null when the position was loaded too early (see admitPlayer).
    std::shared_ptr<Player> player;
    // Whether the player was offline until now.
    bool isNew;
    // This admission's number, higher than that of every admission before
    // it; superseded() compares it with the newest of the id.
    uint64_t generation = 0;
  };
  // Enters the player with its connection, or takes over the record of a
  // player already online: the old connection is closed and replaced, and the
  // record keeps its name, read-mark, queue and its live position, which is
  // newer than any the store has. A record that a tick dropped while its
  // session has not saved it yet is taken up again in the same way.
  //
  // departuresAtLoad: departures(id) as read before (x, y) was loaded. When a
  // record of the id has left since, its session may have saved a newer
  // position after the load: nothing is admitted, and the caller loads the
  // position again. Without it the position is taken as it is.
  Admission admitPlayer(int64_t id, const std::string& username, int64_t x, int64_t y,
                        std::shared_ptr<Connection> conn,
                        std::optional<uint64_t> departuresAtLoad = std::nullopt) EXCLUDES(mu);
  // Counts the records let go of ids like this one; read before a login
  // loads its position.
  uint64_t departures(int64_t id) EXCLUDES(mu);
  // Whether a newer admission than generation took over the id's record. It
  // then carries the live position and saves it when its own session ends,
  // so the older session's save would only be overtaken: it leaves without
  // one. Asked only by a session that still holds the record.
  bool superseded(int64_t id, uint64_t generation) EXCLUDES(mu);

  // Appends actions, in order, to the id's queue (made when missing), as far
  // as the limits of one tick allow; the rest are counted, for the next tick
  // to report.
  void queueActions(int64_t id, ActionList actions) EXCLUDES(mu);
  // The same for a batch that held sent actions, of which actions are the
  // first (at least queueRoom(id) of them, or all): those past them count as
  // dropped over the queue's limit.
  void queueActions(int64_t id, google::protobuf::RepeatedPtrField<actions::Action>& actions, size_t sent)
      EXCLUDES(mu);
  // The record of a player online.
  std::shared_ptr<Player> findPlayer(int64_t id) EXCLUDES(mu);
  // A session that was admitted with conn leaves, after saving its record:
  // unless another connection than conn is registered for the id, the player
  // goes offline and its queue is deleted; the record is let go once no
  // session holds it.
  void removePlayer(int64_t id, const Connection* conn) EXCLUDES(mu);
  // After a failed write on conn: the player goes offline as with
  // removePlayer, but its record stays with its sessions, which save it when
  // they end, and a login before then takes it up with its live position.
  void dropPlayer(int64_t id, const Connection* conn) EXCLUDES(mu);

  // What one tick works on, taken in one hold of mu.
  struct Snapshot {
    // A player online, with the connection it receives snapshots on.
    struct Target {
      int64_t id;
      std::shared_ptr<Player> player;
      std::shared_ptr<Connection> conn;
    };
    // The actions taken from one queue; player is null for an id that has no
    // record online, whose actions are discarded.
    struct Queued {
      int64_t id;
      std::shared_ptr<Player> player;
      ActionList actions;
      DroppedActions dropped;
    };
    std::vector<Target> targets;
    std::vector<Queued> actions;  // queues with actions or drops only
  };
  // Every player online with its connection, and every queue with actions or
  // drops, taken: an empty queue is left in its place.
  Snapshot snapshotRegistry() EXCLUDES(mu);

  // How many more actions the id's queue takes this tick: a session decodes
  // no more of a batch than that (the rest are only counted).
  size_t queueRoom(int64_t id) EXCLUDES(mu);

 private:
  // An id's place in the registry. From admission until the last session that
  // holds it has left, it has the record; while online, the connection too.
  // Without a record it holds only a queue, of actions queued for an id no
  // one was admitted under, which the next tick discards.
  struct Entry {
    std::shared_ptr<Player> player;
    std::shared_ptr<Connection> conn;
    bool online = false;
    int sessions = 0;         // admitted with the record and not yet left
    uint64_t generation = 0;  // of the newest admission with the record
    ActionList queue;
    size_t chats = 0;  // CHATs in queue
    DroppedActions dropped;
  };
  template <typename Actions>
  void queue(int64_t id, Actions& actions, size_t sent) EXCLUDES(mu);
  // Takes conn's player offline (not when a newer connection took its place);
  // sessionEnds: conn's session is done with the record, too.
  void release(int64_t id, const Connection* conn, bool sessionEnds) EXCLUDES(mu);
  void takeOffline(Entry& entry) REQUIRES(mu);
  // Deletes the entry once nothing is left of it but a record no session
  // holds; letting go of a record counts as a departure.
  void eraseIfUnused(std::unordered_map<int64_t, Entry>::iterator it) REQUIRES(mu);

  // Departures are counted per stripe of ids: a login needs only to know
  // whether a record of its own id may have left, and a departure of another
  // id should rarely make it load again.
  static constexpr size_t kDepartureStripes = 256;
  static size_t stripe(int64_t id) { return static_cast<uint64_t>(id) % kDepartureStripes; }

  LineWriter& log_;

  // A tick may look a player up while it holds that player's lock.
  SharedMutex mu ACQUIRED_AFTER(Player::mu_);
  std::unordered_map<int64_t, Entry> entries_ GUARDED_BY(mu);
  std::array<uint64_t, kDepartureStripes> departures_ GUARDED_BY(mu){};
  uint64_t admissions_ GUARDED_BY(mu) = 0;  // the last generation given
};

}  // namespace fernwick
