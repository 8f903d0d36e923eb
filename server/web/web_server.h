// The web listener's side of a connection: one HTTP request, answered from
// a code route or the web root, or, at /play, the WebSocket upgrade, after
// which the connection is a game session like any other (handleConnection,
// with the WebSocket framing). Runs on the session thread the accept
// handed the connection to; serve() is safe from many threads at once.
//
// HTTP is parsed and written with Boost.Beast; one request per connection
// (every reply says Connection: close), GET and HEAD only.
//
//   /play          WebSocket upgrade (GET, Upgrade: websocket, Connection:
//                  Upgrade, Sec-WebSocket-Version: 13, Sec-WebSocket-Key)
//   a route path   the route's reply (exact paths, e.g. /metrics)
//   /              index.html of the web root
//   /status        status.html of the web root
//   anything else  a file under the web root, or 404
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/game/context.h"
#include "server/net/connection.h"
#include "server/web/route.h"
#include "server/web/static_files.h"

namespace fernwick {

using WebRoutes = std::vector<std::pair<std::string, WebRoute>>;

class WebServer {
 public:
  WebServer(ServerContext& ctx, WebRoot root, WebRoutes routes)
      : ctx_(ctx), root_(std::move(root)), routes_(std::move(routes)) {}

  // Serves conn until its request is answered or its session has ended. The
  // connection's read deadline, set at accept, bounds the request's head.
  void serve(std::shared_ptr<Connection> conn) const;

 private:
  ServerContext& ctx_;
  const WebRoot root_;
  const WebRoutes routes_;
};

}  // namespace fernwick
