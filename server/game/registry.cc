#include "server/game/registry.h"

#include <utility>

namespace fernwick {

Registry::Admission Registry::admitPlayer(int64_t id, const std::string& username, int64_t x,
                                          int64_t y, std::shared_ptr<Connection> conn) {
  std::shared_ptr<Player> existing;
  {
    WriterLock lock(mu);
    Entry& entry = entries[id];  // an entry that holds only a queue keeps it
    if (!entry.player) {
      entry.player = std::make_shared<Player>(id, username, x, y);
      entry.conn = std::move(conn);
      return {entry.player, true};
    }
    existing = entry.player;
    log_("Player {} ({}) is already logged in, forcing disconnect of old session", id, username);
    if (entry.conn) entry.conn->closeForTakeover();
    entry.conn = std::move(conn);
  }
  MutexLock lock(existing->mutex());
  existing->X = x;
  existing->Y = y;
  return {std::move(existing), false};
}

void Registry::queueActions(int64_t id, ActionList actions) {
  WriterLock lock(mu);
  auto& queue = entries[id].queue;
  if (queue.empty()) {
    queue = std::move(actions);
  } else {
    queue.insert(queue.end(), std::make_move_iterator(actions.begin()),
                 std::make_move_iterator(actions.end()));
  }
}

std::shared_ptr<Player> Registry::findPlayer(int64_t id) {
  ReaderLock lock(mu);
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : it->second.player;
}

void Registry::removePlayer(int64_t id, const Connection* conn) {
  WriterLock lock(mu);
  auto it = entries.find(id);
  if (it == entries.end()) return;
  if (it->second.conn && it->second.conn.get() != conn) return;  // a newer session's
  entries.erase(it);
}

Registry::Snapshot Registry::snapshotRegistry() {
  Snapshot snap;
  WriterLock lock(mu);
  snap.targets.reserve(entries.size());
  for (auto& [id, entry] : entries) {
    if (entry.player) snap.targets.push_back({id, entry.player, entry.conn});
    if (!entry.queue.empty()) snap.actions.push_back({id, entry.player, std::exchange(entry.queue, {})});
  }
  return snap;
}

}  // namespace fernwick
