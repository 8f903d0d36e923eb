// The limits that keep one client from costing everyone else: failed logins
// per address.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/test_server.h"

namespace fernwick::test {
namespace {

// Sends the first frame and returns the reply's error text ("" for a welcome).
std::string firstReply(TestServer& server, const std::string& source, const actions::Action& first) {
  auto client = server.connect(source);
  if (!client) return "no connection";
  auto reply = client->authenticate(first);
  if (!reply) return "no reply";
  if (reply->auth_success()) return "";
  EXPECT_TRUE(client->waitForClose());
  return reply->error_message();
}

// Ten failed logins from one address within 15 minutes of the first: every
// later login from it is refused, the right password too, until the window
// ends. Successful logins do not count, and other addresses are apart.
TEST(Limits, FailedLoginsAreLimitedPerAddress) {
  TestServer server(ServerOptions{.tick = std::chrono::nanoseconds(0), .fakeMonotonic = true});
  ASSERT_TRUE(server.join("ann").client);
  const std::string guesser = server.freshSource();
  const auto right = build::login("ann", TestServer::passwordFor("ann"));
  const auto wrong = build::login("ann", "guess");
  const std::string invalid = "invalid username or password";
  const std::string refusal = "too many failed login attempts, try again in ";

  for (int i = 0; i < 5; ++i) EXPECT_EQ(firstReply(server, guesser, right), "");
  for (int i = 0; i < 9; ++i) EXPECT_EQ(firstReply(server, guesser, wrong), invalid) << i;
  EXPECT_EQ(firstReply(server, guesser, right), "") << "nine failures leave room for a login";
  EXPECT_EQ(firstReply(server, guesser, build::login("nobody", "x")), invalid);
  EXPECT_EQ(firstReply(server, guesser, right), refusal + "15m0s");
  server.monotonic += 60'000'000'000;
  EXPECT_EQ(firstReply(server, guesser, wrong), refusal + "14m0s");

  // Other addresses log in as before; registering has a limit of its own.
  EXPECT_EQ(firstReply(server, server.freshSource(), right), "");
  EXPECT_EQ(firstReply(server, guesser, build::registration("bea", "pw")), "");

  server.monotonic += 14 * 60'000'000'000LL + 1;
  EXPECT_EQ(firstReply(server, guesser, right), "");
}

}  // namespace
}  // namespace fernwick::test
