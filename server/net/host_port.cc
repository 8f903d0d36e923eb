/*
 * Writes an address as text, with brackets when the host contains a colon.
 */
#include "server/net/host_port.h"

namespace fernwick {

std::string HostPort::text() const {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

}  // namespace fernwick
