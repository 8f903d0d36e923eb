// The limits that keep one client from costing everyone else: names of new
// accounts, failed logins per address. (A tick's share of actions and chat
// is in the registry's and the tick's tests, and the flood in flood_test.cc.)
// The clients are the client library's.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/test_server.h"

namespace fernwick::test {
namespace {

struct First {
  bool registering;
  std::string name, password;
};
First registration(const std::string& name, const std::string& password) { return {true, name, password}; }
First login(const std::string& name, const std::string& password) { return {false, name, password}; }

// Logs in or registers from source and returns the refusal's text ("" for a
// welcome); either way the session has ended on return, so the next call
// counts only its own.
std::string firstReply(TestServer& server, const std::string& source, const First& first) {
  const size_t closed = server.log.count("Connection closed and cleanup complete");
  auto client = server.connectClient({.bindAddress = source});
  if (!client) return "no connection";
  auto reply = first.registering ? client->registerAccount(first.name, first.password)
                                 : client->logIn(first.name, first.password);
  if (!reply.ok() && !reply.refused()) return "no reply: " + reply.message();
  client.reset();  // a welcomed client leaves; a refused one is closed by the server
  EXPECT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", closed + 1))
      << "the server kept the connection open";
  return reply.ok() ? "" : reply.message();
}

TEST(Limits, NewNamesAreShortUtf8WithoutControlCharacters) {
  TestServer server(manualTicks());
  const std::string source = server.freshSource();
  struct Case {
    const char* what;
    std::string name;
    std::string refusal;  // empty: registered
  };
  const std::vector<Case> cases = {
      {"empty", "", "username must not be empty"},
      {"33 bytes", std::string(33, 'n'), "username must be at most 32 bytes long"},
      {"a tab", "tab\tbed", "username must not contain control characters"},
      {"a newline", "new\nline", "username must not contain control characters"},
      {"DEL", "del\x7f", "username must not contain control characters"},
      {"C1 CSI (U+009B)", "csi\xc2\x9b[2J", "username must not contain control characters"},
      {"NEL (U+0085)", "nel\xc2\x85", "username must not contain control characters"},
      // Refused names use up none of the address's three registrations.
      {"32 bytes", std::string(32, 'n'), ""},
      {"32 bytes of two-byte letters", "ü" + std::string("üüüüüüüüüüüüüüü"), ""},
      {"U+00A0 follows the C1 range", "nbsp\xc2\xa0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(firstReply(server, source, registration(c.name, "pw")), c.refusal);
  }
  EXPECT_EQ(server.log.countContaining("authenticated successfully"), 3u);
  EXPECT_FALSE(server.ctx().limiter.CheckRegistrationLimit(source).ok());
}

TEST(Limits, StoredNamesThatBreakTheRulesStillLogIn) {
  TestServer server(manualTicks());
  const std::string name = "an old name, from before names had a limit";
  ASSERT_TRUE(server.ctx().store.RegisterPlayer(name, TestServer::passwordFor(name)).ok());
  auto old = server.logInClient(name);
  ASSERT_TRUE(old);
  server.tickNow();
  auto snap = nextSnapshot(*old);
  ASSERT_TRUE(snap);
  const client::Player* self = snap->find(old->playerID());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, name);
}

// Ten failed logins from one address within 15 minutes of the first: every
// later login from it is refused, the right password too, until the window
// ends. Successful logins do not count, and other addresses are apart.
TEST(Limits, FailedLoginsAreLimitedPerAddress) {
  TestServer server(ServerOptions{.tick = std::chrono::nanoseconds(0), .fakeMonotonic = true});
  ASSERT_TRUE(server.joinClient("ann"));
  const std::string guesser = server.freshSource();
  const auto right = login("ann", TestServer::passwordFor("ann"));
  const auto wrong = login("ann", "guess");
  const std::string invalid = "invalid username or password";
  const std::string refusal = "too many failed login attempts, try again in ";

  for (int i = 0; i < 5; ++i) EXPECT_EQ(firstReply(server, guesser, right), "");
  // Past the window of the account's five logins.
  server.monotonic += kAccountLoginWindowNanos + 1;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(firstReply(server, guesser, wrong), invalid) << i;
  EXPECT_EQ(firstReply(server, guesser, right), "") << "nine failures leave room for a login";
  EXPECT_EQ(firstReply(server, guesser, login("nobody", "x")), invalid);
  EXPECT_EQ(firstReply(server, guesser, right), refusal + "15m0s");
  server.monotonic += 60'000'000'000;
  EXPECT_EQ(firstReply(server, guesser, wrong), refusal + "14m0s");

  // Other addresses log in as before; registering has a limit of its own.
  EXPECT_EQ(firstReply(server, server.freshSource(), right), "");
  EXPECT_EQ(firstReply(server, guesser, registration("bea", "pw")), "");

  server.monotonic += 14 * 60'000'000'000LL + 1;
  EXPECT_EQ(firstReply(server, guesser, right), "");
}

// Logins to one account that got the password right: five a second, then
// refused until the window ends. Wrong guesses do not count, so a stranger
// cannot lock the player out, and other accounts are counted apart. Each
// login here takes over the one before; the refusal comes before that.
TEST(Limits, LoginsToOneAccountAreLimitedOnceThePasswordIsRight) {
  TestServer server(ServerOptions{.tick = std::chrono::nanoseconds(0), .fakeMonotonic = true});
  ASSERT_TRUE(server.joinClient("ann"));
  ASSERT_TRUE(server.joinClient("bea"));
  const auto right = login("ann", TestServer::passwordFor("ann"));
  const std::string refusal = "too many logins to this account, try again in ";
  const std::string stranger = server.freshSource();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(firstReply(server, stranger, login("ann", "guess")), "invalid username or password");

  auto online = server.logInClient("ann");  // the first of five
  ASSERT_TRUE(online);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(firstReply(server, server.freshSource(), right), "") << i;
  const size_t takeovers =
      server.log.count("Player 1 (ann) is already logged in, forcing disconnect of old session");
  const size_t refusalsBefore = server.server().metrics().read().loginRefusals;
  server.monotonic += 250'000'000;
  EXPECT_EQ(firstReply(server, server.freshSource(), right), refusal + "750ms");
  EXPECT_EQ(server.server().metrics().read().loginRefusals, refusalsBefore + 1);
  EXPECT_EQ(server.log.count("Player 1 (ann) is already logged in, forcing disconnect of old session"),
            takeovers)
      << "refused before admission";
  EXPECT_EQ(firstReply(server, server.freshSource(), login("bea", TestServer::passwordFor("bea"))), "");

  server.monotonic += 750'000'000;  // exactly a second after the first: still refused
  EXPECT_EQ(firstReply(server, server.freshSource(), right), refusal + "0s");
  server.monotonic += 1;
  EXPECT_EQ(firstReply(server, server.freshSource(), right), "");
}

}  // namespace
}  // namespace fernwick::test
