#include "server/net/address_key.h"

#include <arpa/inet.h>

#include <cstring>

namespace fernwick {

std::string addressKey(std::string_view host) {
  // inet_pton wants a terminated string, and knows nothing of zone ids.
  std::string text(host.substr(0, host.find('%')));
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(host);
  // An IPv4 peer on a dual-stack socket is that IPv4 address, never the
  // /64 that every such peer shares.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return out;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace fernwick
