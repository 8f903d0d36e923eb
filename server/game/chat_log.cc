/*
 * Builds each line before taking the lock, then stamps, encodes and appends it in one locked step,
 * so that the order of the log is the order of the stamps.
 */
#include "server/game/chat_log.h"

#include "protocol/wire.h"
#include "server/limits.h"
#include "server/wire/codec.h"

namespace fernwick {

ChatLog::ChatLog(WallClock clock) : clock_(std::move(clock)) {}

void ChatLog::addSystemMessage(std::string_view text) { addChatMessage(0, "System", text); }

void ChatLog::addChatMessage(int32_t playerID, std::string_view username, std::string_view text) {
  auto line = std::make_shared<ChatLine>();
  line->message.set_player_id(playerID);
  line->message.set_username(std::string(username));
  line->message.set_content(std::string(text));
  line->encodable = isValidUtf8(username) && isValidUtf8(text);

  WriterLock lock(chatMutex);
  int64_t stamp = clock_();
  // With a last stamp of 500, a clock reading of 480 or 500 becomes 501.
  if (stamp <= lastStamp_) stamp = lastStamp_ + 1;
  lastStamp_ = stamp;
  line->message.set_timestamp(stamp);
  // Encoded after stamping, because the bytes include the timestamp.
  appendLengthDelimited(line->encoded, kServerMessageChatField, line->message.SerializeAsString());
  if (chatHistory.size() >= kChatHistoryLines) chatHistory.pop_front();
  chatHistory.push_back(std::move(line));
}

}  // namespace fernwick
