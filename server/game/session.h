// One client's session: the handshake, the read loop and the clean-up. Runs
// on the connection's own thread; it alone reads from the connection.
#pragma once

#include <memory>

#include "server/game/context.h"
#include "server/net/connection.h"

namespace fernwick {

void handleConnection(ServerContext& ctx, std::shared_ptr<Connection> conn);

}  // namespace fernwick
