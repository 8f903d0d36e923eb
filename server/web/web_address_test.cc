// The web listener's address as an operator writes it.
#include "server/web/web_address.h"

#include <gtest/gtest.h>

namespace fernwick {
namespace {

// Runs each row through parseWebAddress(): an accepted one must give its host, its port and the
// same text back, a refused one the exact reason.
TEST(WebAddress, TakesIpv4Ipv6InBracketsAndNamesWithAPort) {
  struct Case {
    const char* text;
    const char* host;  // null: refused, with why as the reason's end
    uint16_t port;
    const char* shown;
    const char* why;
  };
  // Ports 0 and 65535 are the ends of the range, 65536 the first past it. "::1:8080" has no
  // brackets and "[::1:8080" an unclosed one, and each gets a reason of its own.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080", nullptr},
      {"[::1]:0", "::1", 0, "[::1]:0", nullptr},
      {"[::]:65535", "::", 65535, "[::]:65535", nullptr},
      {"localhost:80", "localhost", 80, "localhost:80", nullptr},
      {"8080", nullptr, 0, nullptr, "missing port in address"},
      {"localhost:", nullptr, 0, nullptr, "the port must be a number from 0 to 65535"},
      {"localhost:65536", nullptr, 0, nullptr, "the port must be a number from 0 to 65535"},
      {"localhost:-1", nullptr, 0, nullptr, "the port must be a number from 0 to 65535"},
      {"localhost:80x", nullptr, 0, nullptr, "the port must be a number from 0 to 65535"},
      {":8080", nullptr, 0, nullptr, "missing host in address"},
      {"[]:8080", nullptr, 0, nullptr, "missing host in address"},
      {"::1:8080", nullptr, 0, nullptr, "an IPv6 address goes in brackets, as in [::1]:8080"},
      {"[::1:8080", nullptr, 0, nullptr, "missing ']' in address"},
      {"[::1]8080", nullptr, 0, nullptr, "missing port in address"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as the rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto parsed = parseWebAddress(c.text);
    if (!c.host) {
      ASSERT_FALSE(parsed.ok());
      // The message is compared whole, so the leading "address " and the text as given are part of
      // what parseWebAddress() must keep.
      EXPECT_EQ(parsed.message(), std::string("address ") + c.text + ": " + c.why);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->text(), c.shown);
  }
}

}  // namespace
}  // namespace fernwick
