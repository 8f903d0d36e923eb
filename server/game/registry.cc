#include "server/game/registry.h"

#include <utility>

#include "server/limits.h"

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

void Registry::queueActions(int64_t id, ActionList actions) { queue(id, actions); }

void Registry::queueActions(int64_t id, google::protobuf::RepeatedPtrField<actions::Action>& actions) {
  queue(id, actions);
}

template <typename Actions>
void Registry::queue(int64_t id, Actions& actions) {
  WriterLock lock(mu);
  Entry& entry = entries[id];
  size_t looked = 0;
  for (auto& action : actions) {
    if (entry.queue.size() >= kMaxQueuedActionsPerTick) break;
    ++looked;
    if (action.type() == actions::Action::CHAT) {
      if (action.chat_message().size() > kMaxChatBytes) {
        ++entry.dropped.chatTooLong;
        continue;
      }
      if (entry.chats >= kMaxChatLinesPerTick) {
        ++entry.dropped.overChatRate;
        continue;
      }
      ++entry.chats;
    }
    entry.queue.push_back(std::move(action));
  }
  entry.dropped.overQueueLimit += static_cast<uint64_t>(actions.size()) - looked;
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
    if (!entry.queue.empty() || entry.dropped.any()) {
      snap.actions.push_back({id, entry.player, std::exchange(entry.queue, {}), entry.dropped});
      entry.dropped = {};
    }
    entry.chats = 0;
  }
  return snap;
}

}  // namespace fernwick
