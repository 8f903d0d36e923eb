// The web listener's address as an operator writes it: "ADDR:PORT", ADDR an
// IPv4 address, an IPv6 address in brackets or a host name. Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace fernwick {

struct WebAddress {
  std::string host;  // without brackets
  uint16_t port = 0;

  // host:port as written back, brackets around an IPv6 host.
  std::string text() const;
};

// Fails (kInvalidArgument) with the reason, like "missing port in address".
Result<WebAddress> parseWebAddress(std::string_view text);

}  // namespace fernwick
