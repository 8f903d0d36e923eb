/*
 * Keeps one entry per id in a map under a reader-writer lock, from admission through queueing and
 * the tick's snapshot to release. A login reads departures() before it loads a position and hands
 * the count to admitPlayer(), which refuses a load that a departure has overtaken. A tick takes
 * the queues in one hold and leaves with shared pointers, so it can work on the records after the
 * lock is gone.
 */
#include "server/game/registry.h"

#include <utility>

#include "server/limits.h"

namespace fernwick {

Registry::Admission Registry::admitPlayer(int64_t id, const std::string& username, int64_t x, int64_t y,
                                          std::shared_ptr<Connection> conn,
                                          std::optional<uint64_t> departuresAtLoad) {
  WriterLock lock(mu);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.player) {
    // No session holds a record of the id, so every position saved before
    // the load began is in what was loaded; one saved since may not be.
    if (departuresAtLoad && *departuresAtLoad != departures_[stripe(id)]) return {nullptr, false};
    // Reached only past the refusal above, so a refused login leaves no empty entry behind.
    Entry& entry = entries_[id];  // an entry that holds only a queue keeps it
    entry.player = std::make_shared<Player>(id, username, x, y);
    entry.conn = std::move(conn);
    entry.online = true;
    entry.sessions = 1;
    entry.generation = ++admissions_;
    return {entry.player, true, entry.generation};
  }
  Entry& entry = it->second;
  const bool wasOnline = entry.online;
  if (wasOnline) {
    log_("Player {} ({}) is already logged in, forcing disconnect of old session", id, username);
    if (entry.conn) entry.conn->close();
  }
  // The displaced session still counts in sessions; its later release finds another connection
  // here and leaves the player online.
  entry.conn = std::move(conn);
  entry.online = true;
  ++entry.sessions;
  entry.generation = ++admissions_;
  return {entry.player, !wasOnline, entry.generation};
}

uint64_t Registry::departures(int64_t id) {
  ReaderLock lock(mu);
  return departures_[stripe(id)];
}

bool Registry::superseded(int64_t id, uint64_t generation) {
  ReaderLock lock(mu);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.player && it->second.generation > generation;
}

void Registry::queueActions(int64_t id, ActionList actions) { queue(id, actions, actions.size()); }

void Registry::queueActions(int64_t id, google::protobuf::RepeatedPtrField<actions::Action>& actions,
                            size_t sent) {
  queue(id, actions, sent);
}

template <typename Actions>
void Registry::queue(int64_t id, Actions& actions, size_t sent) {
  WriterLock lock(mu);
  Entry& entry = entries_[id];
  // Counts the actions judged, kept or not. With room for 2 and a batch of 5 that starts with a
  // too-long CHAT, the loop looks at 3, keeps 2, and 5 - 3 = 2 count as over the limit.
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
  // The loop stops at the limit before it runs out of what was kept, so
  // every action it did not look at, kept or not, is one over the limit.
  entry.dropped.overQueueLimit += static_cast<uint64_t>(sent) - looked;
}

std::shared_ptr<Player> Registry::findPlayer(int64_t id) {
  ReaderLock lock(mu);
  auto it = entries_.find(id);
  return it == entries_.end() || !it->second.online ? nullptr : it->second.player;
}

void Registry::takeOffline(Entry& entry) {
  entry.online = false;
  entry.conn.reset();
  entry.queue.clear();
  entry.chats = 0;
  entry.dropped = {};
}

void Registry::eraseIfUnused(std::unordered_map<int64_t, Entry>::iterator it) {
  Entry& entry = it->second;
  if (entry.online || entry.sessions > 0) return;
  // Counted in the same hold that erases the record, so a login finds either the record or a
  // changed count. Ids 1 and 257 share a stripe: one leaving can make the other load again.
  if (entry.player) ++departures_[stripe(it->first)];
  entries_.erase(it);
}

void Registry::removePlayer(int64_t id, const Connection* conn) { release(id, conn, /*sessionEnds=*/true); }

void Registry::dropPlayer(int64_t id, const Connection* conn) { release(id, conn, /*sessionEnds=*/false); }

void Registry::release(int64_t id, const Connection* conn, bool sessionEnds) {
  WriterLock lock(mu);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // Comes before the connection check because a displaced session gives up its hold too. After one
  // takeover sessions is 2: the old session's end makes it 1, the new one's makes it 0 and the
  // entry goes.
  if (sessionEnds && entry.sessions > 0) --entry.sessions;
  // A null connection passes, so a session's end after dropPlayer() still reaches the erase.
  if (entry.conn && entry.conn.get() != conn) return;  // a newer session's
  takeOffline(entry);
  eraseIfUnused(it);
}

Registry::Snapshot Registry::snapshotRegistry() {
  Snapshot snap;
  WriterLock lock(mu);
  snap.targets.reserve(entries_.size());
  for (auto& [id, entry] : entries_) {
    std::shared_ptr<Player> online = entry.online ? entry.player : nullptr;
    if (online) snap.targets.push_back({id, online, entry.conn});
    if (!entry.queue.empty() || entry.dropped.any()) {
      snap.actions.push_back({id, std::move(online), std::exchange(entry.queue, {}), entry.dropped});
      entry.dropped = {};
    }
    // Must fall with the emptied queue, or old CHATs would use up the next tick's allowance.
    entry.chats = 0;
  }
  return snap;
}

// The answer can be outdated once the lock is released, so queue() checks the limit again.
size_t Registry::queueRoom(int64_t id) {
  ReaderLock lock(mu);
  auto it = entries_.find(id);
  const size_t queued = it == entries_.end() ? 0 : it->second.queue.size();
  return queued >= kMaxQueuedActionsPerTick ? 0 : kMaxQueuedActionsPerTick - queued;
}

}  // namespace fernwick
