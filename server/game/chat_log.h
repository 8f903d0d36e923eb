// The shared chat, oldest line first: the newest 100 lines, and besides them
// every line that a tick may still have to send to a client that was up to
// date (trim() lets go of the rest once a tick is done). Lines are immutable
// and shared by the log and every snapshot that carries them. Safe to call
// from any thread; docs/threads.md has the lock order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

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

  // Drops the oldest lines that are stamped at or before sentUpTo, as long
  // as more than the newest 100 remain.
  void trim(int64_t sentUpTo) EXCLUDES(chatMutex);

  // Runs f(chatHistory) with chatMutex held in reader mode; f must not append.
  template <typename F>
  decltype(auto) read(F&& f) const EXCLUDES(chatMutex) {
    ReaderLock lock(chatMutex);
    return f(static_cast<const ChatHistory&>(chatHistory));
  }

 private:
  // TickFrames names chatMutex in its lock order.
  friend class TickFrames;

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
};

}  // namespace fernwick
