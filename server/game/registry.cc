#include "server/game/registry.h"

namespace fernwick {

Registry::Admission Registry::admitPlayer(int64_t id, const std::string& username, int64_t x,
                                          int64_t y, std::shared_ptr<Connection> conn) {
  std::shared_ptr<Player> existing;
  {
    WriterLock lock(mu);
    auto it = players.find(id);
    if (it == players.end()) {
      auto player = std::make_shared<Player>(id, username, x, y);
      players.emplace(id, player);
      playerConns[id] = std::move(conn);
      return {std::move(player), true};
    }
    existing = it->second;
    log_("Player {} ({}) is already logged in, forcing disconnect of old session", id, username);
    if (auto old = playerConns.find(id); old != playerConns.end()) {
      old->second->closeForTakeover();
      playerConns.erase(old);
    }
    playerConns[id] = std::move(conn);
  }
  MutexLock lock(existing->mutex());
  existing->X = x;
  existing->Y = y;
  return {std::move(existing), false};
}

void Registry::queueActions(int64_t id, ActionList actions) {
  WriterLock lock(mu);
  auto& queue = actionQueue[id];
  if (queue.empty()) {
    queue = std::move(actions);
  } else {
    queue.insert(queue.end(), std::make_move_iterator(actions.begin()),
                 std::make_move_iterator(actions.end()));
  }
}

std::shared_ptr<Player> Registry::findPlayer(int64_t id) {
  ReaderLock lock(mu);
  auto it = players.find(id);
  return it == players.end() ? nullptr : it->second;
}

void Registry::removePlayer(int64_t id, const Connection* conn) {
  WriterLock lock(mu);
  if (auto it = playerConns.find(id); it != playerConns.end() && it->second.get() != conn) return;
  players.erase(id);
  playerConns.erase(id);
  actionQueue.erase(id);
}

Registry::Snapshot Registry::snapshotRegistry() {
  Snapshot snap;
  WriterLock lock(mu);
  snap.players = players;
  snap.conns = playerConns;
  for (auto& [id, queue] : actionQueue) {
    if (!queue.empty()) snap.actions.emplace(id, std::exchange(queue, {}));
  }
  return snap;
}

}  // namespace fernwick
