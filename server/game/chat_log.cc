#include "server/game/chat_log.h"

#include "protocol/wire.h"
#include "server/game/registry.h"
#include "server/limits.h"
#include "server/wire/codec.h"

namespace fernwick {

ChatLog::ChatLog(Registry& registry, WallClock clock) : registry_(registry), clock_(std::move(clock)) {}

void ChatLog::addChatMessage(int32_t playerID, std::string_view text) {
  auto player = registry_.findPlayer(playerID);
  if (!player) return;
  append(playerID, player->Username, text);
}

void ChatLog::addSystemMessage(std::string_view text) { append(0, "System", text); }

void ChatLog::append(int32_t playerID, const std::string& username, std::string_view text) {
  auto line = std::make_shared<ChatLine>();
  line->message.set_player_id(playerID);
  line->message.set_username(username);
  line->message.set_content(std::string(text));
  line->encodable = isValidUtf8(username) && isValidUtf8(text);

  WriterLock lock(chatMutex);
  int64_t stamp = clock_();
  if (stamp <= lastStamp_) stamp = lastStamp_ + 1;
  lastStamp_ = stamp;
  line->message.set_timestamp(stamp);
  appendLengthDelimited(line->encoded, kServerMessageChatField, line->message.SerializeAsString());
  if (chatHistory.size() >= kChatHistoryLines) chatHistory.pop_front();
  chatHistory.push_back(std::move(line));
}

}  // namespace fernwick
