#include "server/net/address_key.h"

#include <gtest/gtest.h>

namespace fernwick {
namespace {

TEST(AddressKey, IPv4ByAddressIPv6ByItsSlash64) {
  struct Case {
    const char* host;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1"},
      // Every form of an address of one /64 gives the one key.
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      // The next /64 is another key.
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      // A zone id does not make another network.
      {"fe80::1%eth0", "fe80::/64"},
      {"fe80::2:3:4:5%2", "fe80::/64"},
      // An IPv4 peer on a dual-stack socket is its IPv4 address, not the
      // /64 that all of them share.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:c000:208", "192.0.2.8"},
      // Not an address at all: as it is.
      {"", ""},
      {"localhost", "localhost"},
      {"192.0.2.300", "192.0.2.300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressKey(c.host), c.key) << c.host;
  }
}

}  // namespace
}  // namespace fernwick
