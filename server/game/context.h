// The process-wide state that sessions and the web listener share (the tick
// takes only its TickWorld), by reference. The Server owns every part and
// outlives every user.
#pragma once

#include "common/log.h"
#include "db/player_store.h"
#include "server/game/address_limiter.h"
#include "server/game/chat_log.h"
#include "server/game/coalesced_log.h"
#include "server/game/metrics.h"
#include "server/game/registry.h"
#include "server/limits.h"
#include "server/net/flusher.h"

namespace fernwick {

struct ServerContext {
  LineWriter& log;  // operator's log
  LineWriter& out;  // standard output
  db::PlayerStore& store;
  RegistrationLimiter& limiter;
  Registry& registry;
  ChatLog& chat;
  Flusher& flusher;
  LoginLimiter& loginLimiter;
  Metrics& metrics;
  // The log for lines of connections not logged in: a flood of them is
  // counted, not written line by line.
  CoalescedLog& preLoginLog;
  AccountLoginLimiter& accountLimiter;
  // What a client's frames may take: the first one's size, and the time a
  // later one has from its first byte (ServerConfig's).
  uint32_t maxAuthFrame = kMaxAuthFrame;
  std::chrono::nanoseconds frameDeadline = kFrameDeadline;
};

}  // namespace fernwick
