/*
 * Builds chat lines, stamps them in log order and keeps each one encoded for sending. Lines are
 * made before chatMutex is taken; stamping, encoding and appending happen together under it.
 * Presence lines also pass through a per-player record of unread stamps, which decides whether a
 * new line is added, ignored or cancels the last one.
 */
#include "server/game/chat_log.h"

#include <algorithm>
#include <cstdint>

#include "protocol/wire.h"
#include "server/limits.h"
#include "server/wire/codec.h"

namespace fernwick {

ChatLog::ChatLog(WallClock clock) : clock_(std::move(clock)) {}

void ChatLog::addSystemMessage(std::string_view text) { addChatMessage(0, "System", text); }

std::shared_ptr<ChatLine> ChatLog::makeLine(int32_t playerID, std::string_view username,
                                            std::string_view text) {
  auto line = std::make_shared<ChatLine>();
  line->message.set_player_id(playerID);
  line->message.set_username(std::string(username));
  line->message.set_content(std::string(text));
  line->encodable = isValidUtf8(username) && isValidUtf8(text);
  return line;
}

int64_t ChatLog::append(std::shared_ptr<ChatLine> line) {
  // Read under chatMutex, so stamps follow log order. After a stamp of 10000, a clock reading of
  // 5000 gives 10001.
  int64_t stamp = clock_();
  if (stamp <= lastStamp_) stamp = lastStamp_ == INT64_MAX ? INT64_MAX : lastStamp_ + 1;
  lastStamp_ = stamp;
  line->message.set_timestamp(stamp);
  // Encoded only now because the bytes include the timestamp.
  appendLengthDelimited(line->encoded, kServerMessageChatField, line->message.SerializeAsString());
  chatHistory.push_back(std::move(line));
  return stamp;
}

void ChatLog::addChatMessage(int32_t playerID, std::string_view username, std::string_view text) {
  auto line = makeLine(playerID, username, text);
  WriterLock lock(chatMutex);
  append(std::move(line));
}

void ChatLog::addPresenceLine(int64_t playerID, std::string_view username, bool online) {
  auto line = makeLine(0, "System", std::string(username) + (online ? " connected" : " disconnected"));
  WriterLock lock(chatMutex);
  Waiting& waiting = presence_[playerID];
  // Lines a reader has seen are sent: they stay, and no longer count.
  const int64_t read = readUpTo_.load(std::memory_order_relaxed);
  size_t unread = 0;
  // Packs the unread entries to the front in place: with stamps 5 and 9 and read at 5, 9 moves to
  // slot 0 and count becomes 1.
  for (size_t i = 0; i < waiting.count; ++i) {
    if (waiting.stamps[i] <= read) continue;
    waiting.stamps[unread] = waiting.stamps[i];
    waiting.online[unread] = waiting.online[i];
    ++unread;
  }
  waiting.count = unread;
  // Must come before the pair case: since a repeat stops here, two waiting lines are always
  // opposites, and removing the second leaves one that matches the new state.
  if (waiting.count > 0 && waiting.online[waiting.count - 1] == online) return;
  if (waiting.count == 2) {
    // Stamps strictly increase along the log, and an unread line is among
    // the newest.
    const int64_t last = waiting.stamps[1];
    auto it = std::lower_bound(chatHistory.begin(), chatHistory.end(), last,
                               [](const auto& l, int64_t stamp) { return l->message.timestamp() < stamp; });
    if (it != chatHistory.end() && (*it)->message.timestamp() == last) chatHistory.erase(it);
    waiting.count = 1;
    return;
  }
  waiting.stamps[waiting.count] = append(std::move(line));
  waiting.online[waiting.count] = online;
  ++waiting.count;
}

void ChatLog::trim(int64_t sentUpTo) {
  WriterLock lock(chatMutex);
  // Stamps never fall along the log, so the first line newer than sentUpTo can end the loop.
  while (chatHistory.size() > kChatHistoryLines && chatHistory.front()->message.timestamp() <= sentUpTo) {
    chatHistory.pop_front();
  }
  const int64_t read = readUpTo_.load(std::memory_order_relaxed);
  std::erase_if(presence_, [&](const auto& entry) {
    const Waiting& w = entry.second;
    return w.count == 0 || w.stamps[w.count - 1] <= read;
  });
}

}  // namespace fernwick
