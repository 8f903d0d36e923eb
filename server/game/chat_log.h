// The shared chat, oldest line first: the newest 100 lines, and besides them
// every line that a tick may still have to send to a client that was up to
// date (trim() lets go of the rest once a tick is done). Lines are immutable
// and shared by the log and every snapshot that carries them; only a
// player's "connected" or "disconnected" that no reader has seen yet may be
// taken back. Safe to call from any thread; docs/threads.md has the lock
// order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "actions/actions.pb.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "server/game/player.h"

namespace fernwick {

struct ChatLine {
  actions::ChatMessage message;
  // The line as it appears in a snapshot: the chat_messages tag, the length
  // and the encoded ChatMessage, made once for every client.
  std::string encoded;
  // False when a text is not valid UTF-8, so no frame may carry the line.
  bool encodable = true;
};

using ChatHistory = std::deque<std::shared_ptr<const ChatLine>>;

class ChatLog {
 public:
  explicit ChatLog(WallClock clock);

  // A line from a player, under the name the caller has for it (the
  // registry's record of the speaker).
  void addChatMessage(int32_t playerID, std::string_view username, std::string_view text) EXCLUDES(chatMutex);
  // A line from "System" with player id 0.
  void addSystemMessage(std::string_view text) EXCLUDES(chatMutex);
  // The system line "<username> connected" (online) or "... disconnected".
  // The lines of one player that no reader has seen form at most a pair: a
  // line opposite to the last of them joins it while fewer than two wait,
  // and otherwise takes it back (connected, disconnected, connected: one
  // "connected"), so however often a player comes and goes, a snapshot
  // carries at most two of its lines and ends on its state. A line that
  // repeats the last waiting one adds nothing.
  void addPresenceLine(int64_t playerID, std::string_view username, bool online) EXCLUDES(chatMutex);

  // Drops the oldest lines that are stamped at or before sentUpTo, as long
  // as more than the newest 100 remain.
  void trim(int64_t sentUpTo) EXCLUDES(chatMutex);

  // Runs f(chatHistory) with chatMutex held in reader mode; f must not append.
  // Every line f may see counts as sent from then on.
  template <typename F>
  decltype(auto) read(F&& f) const EXCLUDES(chatMutex) {
    ReaderLock lock(chatMutex);
    if (!chatHistory.empty())
      readUpTo_.store(chatHistory.back()->message.timestamp(), std::memory_order_relaxed);
    return f(static_cast<const ChatHistory&>(chatHistory));
  }

 private:
  // TickFrames names chatMutex in its lock order.
  friend class TickFrames;

  // A player's presence lines that no reader has seen, oldest first.
  struct Waiting {
    int64_t stamps[2];
    bool online[2];
    size_t count = 0;
  };
  static std::shared_ptr<ChatLine> makeLine(int32_t playerID, std::string_view username,
                                            std::string_view text);
  // Stamps the line, appends it and gives its stamp.
  int64_t append(std::shared_ptr<ChatLine> line) REQUIRES(chatMutex);

  const WallClock clock_;

  // The tick appends a player's line while it holds that player's lock.
  mutable SharedMutex chatMutex ACQUIRED_AFTER(Player::mu_);
  ChatHistory chatHistory GUARDED_BY(chatMutex);
  // Each stamp is the wall clock, or one more than the previous stamp when
  // the clock has not moved past it (a clock that steps back, two lines in one
  // clock tick): delivery counts every line at or below a client's mark as
  // seen, so stamps must strictly increase. A clock at the very end of int64
  // holds them there.
  int64_t lastStamp_ GUARDED_BY(chatMutex) = 0;
  // The stamp of the newest line a reader may have seen: it and the lines
  // before it are sent. Stored by readers under the reader lock (each the
  // same value), read by writers.
  mutable std::atomic<int64_t> readUpTo_{0};
  // By player id; an entry whose lines have all been read is stale and
  // dropped by trim().
  std::unordered_map<int64_t, Waiting> presence_ GUARDED_BY(chatMutex);
};

}  // namespace fernwick
