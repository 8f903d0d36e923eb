// The key under which the per-address limits count a peer (registrations,
// failed logins, connections not logged in): an IPv4 address as it is, an
// IPv6 address by its /64, since one subscriber usually holds a whole /64 and
// may take any address in it. A plain function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace fernwick {

// "192.0.2.7" for an IPv4 host (also written IPv4-mapped, "::ffff:192.0.2.7");
// "2001:db8:1:2::/64" for any IPv6 host in that /64 (written as inet_ntop
// writes the prefix, a zone id left out: a link's addresses are one network).
// A host that is neither is its own key.
std::string addressKey(std::string_view host);

}  // namespace fernwick
