// The web listener's address as an operator writes it: "ADDR:PORT", ADDR an
// IPv4 address, an IPv6 address in brackets or a host name. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "server/net/host_port.h"

namespace fernwick {

// host:port as written back by text(), brackets around an IPv6 host.
using WebAddress = HostPort;

// Fails (kInvalidArgument) with the reason, like "missing port in address".
Result<WebAddress> parseWebAddress(std::string_view text);

}  // namespace fernwick
