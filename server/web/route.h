// A page the web listener answers from code (the figures, the health check)
// rather than from the web root. A route is called on the web listener's
// threads, never on the tick's; it must be quick and must not wait on the
// tick.
#pragma once

#include <functional>
#include <string>

namespace fernwick {

struct WebReply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using WebRoute = std::function<WebReply()>;

}  // namespace fernwick
