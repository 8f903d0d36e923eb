// A host and a port: a peer's address as accept gave it, or a listening
// address as an operator wrote it. A plain value, safe to copy anywhere.
#pragma once

#include <cstdint>
#include <string>

namespace fernwick {

struct HostPort {
  std::string host;  // an IPv6 address without brackets
  uint16_t port = 0;

  // "host:port", brackets around an IPv6 host, as the log writes it.
  std::string text() const;
};

}  // namespace fernwick
