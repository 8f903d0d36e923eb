// The process-wide state that sessions and the web listener share (the tick
// takes only its TickWorld), by reference. The Server owns every part and
// outlives every user.
#pragma once

#include "common/log.h"
#include "db/player_store.h"
#include "server/game/address_limiter.h"
#include "server/game/chat_log.h"
#include "server/game/metrics.h"
#include "server/game/registry.h"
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
  AccountLoginLimiter& accountLimiter;
};

}  // namespace fernwick
