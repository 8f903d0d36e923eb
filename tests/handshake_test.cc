// The first frame of a connection: refusals byte for byte, silent ends with
// their log lines, logins and registrations, the registration limit. What
// the bytes of a frame decide is checked on raw frames; the rest through the
// client library, as a game client sees it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/net/address_key.h"
#include "testing/test_server.h"
#include "testing/wire_bytes.h"

namespace fernwick::test {
namespace {

using actions::Action;
using actions::ActionBatch;

// The exact bytes of the replies, field by field in increasing order.
std::string refusalBytes(std::string_view text, int32_t version) {
  // The text is written first because field 6 comes before 7. A version of 0 adds no bytes, just
  // as protobuf leaves out a plain number at its default, so refusals that carry no version end
  // right after the text.
  return wire::bytesField(6, text) + (version ? wire::int32Field(7, version) : "");
}

std::string welcomeBytes(int32_t id, std::string_view name, int32_t x, int32_t y) {
  // The player is a message nested in the reply, so its fields are joined first and then wrapped
  // as one length-prefixed field 2 below.
  std::string self =
      wire::int32Field(1, id) + wire::int32Field(2, x) + wire::int32Field(3, y) + wire::bytesField(4, name);
  // Field 5 is the success flag and field 7 the server's protocol version, which stays 1 whatever
  // version the client sent.
  return wire::int32Field(1, id) + wire::bytesField(2, self) + wire::varintField(5, 1) +
         wire::int32Field(7, 1);
}

// The reply's raw payload, and that the server then ends the stream.
std::string replyThenClose(TestClient& client) {
  std::string payload;
  // EXPECT is used here, not ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns the payload. With no reply the caller goes on to compare whatever payload
  // holds, and fails there as well.
  EXPECT_EQ(client.readFrame(payload), TestClient::Read::kFrame) << "no reply";
  EXPECT_TRUE(client.waitForClose()) << "the server kept the connection open";
  return payload;
}

// One way to open a connection badly. Cases that stop short of a whole frame set halfClose, since
// otherwise the server would go on waiting for the remaining bytes.
struct SilentCase {
  const char* name;
  std::string bytes;    // what the client sends first
  bool halfClose;       // then ends its side of the stream
  std::string logLine;  // exact, or a prefix when it ends with ": "
};

TEST(Handshake, FirstFramesThatEndTheSessionWithoutAReply) {
  // The version is set explicitly so that these batches cannot fail for being too old; what ends
  // them is the action, or the lack of one.
  auto withActions = [](std::vector<Action> actions, int32_t version) {
    ActionBatch b = build::batch(0, std::move(actions));
    b.set_protocol_version(version);
    return build::frame(b);
  };
  // The version stays at 0 here. A registration with version 0 gets a refusal in reply, but this
  // batch ends silently, which shows that a missing action is noticed before the version is
  // judged.
  ActionBatch noActionButFields;
  noActionButFields.set_player_id(7);
  noActionButFields.set_tick(99);
  // The raw cases write the length as four bytes, high byte first: 00 10 00 01 is 1,048,577, one
  // more than 1 MiB. Strings holding zero bytes are given their size, as a plain literal would
  // stop at the first zero. A length of 8 followed by nothing logs EOF; followed by two of the
  // eight bytes it logs unexpected EOF.
  const std::vector<SilentCase> cases = {
      {"empty frame", build::frame(""), false, "No auth action received"},
      {"no action, version 0, other fields set", build::frame(noActionButFields), false,
       "No auth action received"},
      {"no action, version 1", withActions({}, 1), false, "No auth action received"},
      {"first action MOVE", withActions({build::move(1, 2), build::login("a", "b")}, 1), false,
       "Invalid initial action type: MOVE"},
      {"first action CHAT", withActions({build::chat("hi")}, 1), false, "Invalid initial action type: CHAT"},
      {"first action DISCONNECT", withActions({build::disconnect()}, 1), false,
       "Invalid initial action type: DISCONNECT"},
      {"first action type 9", withActions({build::ofType(9)}, 1), false, "Invalid initial action type: 9"},
      {"first action type -3", withActions({build::ofType(-3)}, 1), false, "Invalid initial action type: -3"},
      {"payload does not decode", build::frame("\x0a\x05\x08"), false, "Failed to unmarshal auth message: "},
      {"invalid UTF-8 in the name", withActions({build::registration("bad\xc3\x28name", "pw")}, 1), false,
       "Failed to unmarshal auth message: "},
      {"stream ends at once", "", true, "Failed to read auth message length: EOF"},
      {"stream ends inside the length", std::string("\0\0", 2), true,
       "Failed to read auth message length: unexpected EOF"},
      {"stream ends after the length", std::string("\0\0\0\x08", 4), true,
       "Failed to read auth message: EOF"},
      {"stream ends inside the payload", std::string("\0\0\0\x08\x22\x02", 6), true,
       "Failed to read auth message: unexpected EOF"},
      {"length above 1 MiB", std::string("\x00\x10\x00\x01", 4), false,
       "Failed to read auth message length: "},
      {"length 80 00 00 00 is large, not negative", std::string("\x80\x00\x00\x00", 4), false,
       "Failed to read auth message length: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a server of its own, because the count of log lines at the end must cover this
    // one connection alone.
    TestServer server(manualTicks());
    auto client = server.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendRaw(c.bytes));
    // Only the sending side is closed. The client can still read, and so can tell a silent end
    // from a reply.
    if (c.halfClose) client->shutdownWrite();
    std::string payload;
    EXPECT_EQ(client->readFrame(payload), TestClient::Read::kEof) << "expected no reply, then the end";
    // This line closes the session's log, so waiting for it keeps the checks below from looking
    // before the failure has been logged.
    ASSERT_TRUE(server.log.waitFor("Connection closed and cleanup complete"));
    // A trailing ": " marks a message whose ending is not pinned down here, so only its beginning
    // is compared.
    if (c.logLine.ends_with(": ")) {
      EXPECT_TRUE(server.log.startingWith(c.logLine)) << c.logLine;
    } else {
      EXPECT_TRUE(server.log.has(c.logLine)) << c.logLine;
    }
    // Nothing else happened: one line for the failure, one for the close.
    EXPECT_EQ(server.log.all().size(), 2u) << fmt::format("{}", fmt::join(server.log.all(), "\n"));
  }
}

TEST(Handshake, VersionsBelowOneAreRefusedWithTheCurrentVersion) {
  struct Case {
    int32_t version;
    std::string text;
  };
  // Version 0, which is also what a batch without the field decodes to, has a text of its own;
  // negative versions share another that quotes the number.
  const std::vector<Case> cases = {
      {0, "Client using outdated protocol (pre-versioning)"},
      {-1, "Client protocol version too old (client: -1, required: 1)"},
      {INT32_MIN, "Client protocol version too old (client: -2147483648, required: 1)"},
  };
  TestServer server(ServerOptions{.fakeMonotonic = true});
  // All attempts share one address, so if refused versions counted as registrations, these three
  // would use up its whole allowance.
  const std::string source = "127.0.0.9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto client = server.connect(source);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(build::auth(build::registration("early", "pw"), c.version)));
    EXPECT_EQ(replyThenClose(*client), refusalBytes(c.text, 1));
  }
  // Neither the store nor the limiter was asked: the name is free and the
  // address still has all three registrations.
  for (const char* name : {"early", "second", "third"}) {
    // Registering "early" shows that the refused attempts created no account, and three successes
    // in a row show that none of them was counted.
    EXPECT_TRUE(server.joinClient(name, {.bindAddress = source})) << name;
  }
}

TEST(Handshake, AnyVersionFromOneUpIsAcceptedAndWelcomedByteForByte) {
  TestServer server(manualTicks());
  int32_t expectedID = 0;
  // Both ends of the accepted range are tried, and a version newer than the server's is no reason
  // to refuse.
  for (int32_t version : {1, 2, INT32_MAX}) {
    SCOPED_TRACE(version);
    std::string name = fmt::format("v{}", version);
    auto client = server.connect(server.freshSource());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(build::auth(build::registration(name, "pw"), version)));
    std::string payload;
    ASSERT_EQ(client->readFrame(payload), TestClient::Read::kFrame);
    // A new player starts at (5, 5); ids count up from 1.
    EXPECT_EQ(payload, welcomeBytes(++expectedID, name, 5, 5));
  }
}

TEST(Handshake, NewPlayerIsAnnouncedInTheChatAndTheNextSnapshot) {
  TestServer server(manualTicks());
  auto ada = server.joinClient("ada");
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->playerID(), 1);
  // This line is checked without waiting, so it must be logged before the welcome reaches the
  // client. The one after it may come later and is waited for.
  EXPECT_TRUE(server.log.has("Player 1 (ada) authenticated successfully, checking for existing session"));
  EXPECT_TRUE(server.log.waitFor("Player 1 (ada) connected successfully"));
  EXPECT_EQ(server.chatLog(), std::vector<std::string>{"ada connected"});

  // Ticks are run by hand in this test, so the snapshot read next is the product of this call.
  server.tickNow();
  auto snap = nextSnapshot(*ada);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->chat.size(), 1u);
  const auto& line = snap->chat[0];
  EXPECT_EQ(line.content, "ada connected");
  EXPECT_EQ(line.username, "System");
  EXPECT_EQ(line.playerID, 0);
  EXPECT_GT(line.timestamp, 0);
  EXPECT_TRUE(showsAt(*snap, 1, 5, 5));
}

TEST(Handshake, OnlyTheFirstActionOfTheFirstBatchCounts) {
  TestServer server(manualTicks());
  // A registration with a move behind it, then a login with a move behind it.
  for (bool registering : {true, false}) {
    SCOPED_TRACE(registering ? "REGISTER" : "LOGIN");
    auto client = server.connect();
    ASSERT_TRUE(client);
    Action first = registering ? build::registration("eve", "pw:eve") : build::login("eve", "pw:eve");
    // The extra actions travel in the same frame as the login. Had the server queued them, the
    // tick below would move the player to (40, 41).
    ActionBatch b = build::auth(first);
    *b.add_actions() = build::move(40, 41);
    *b.add_actions() = build::chat("not said");
    ASSERT_TRUE(client->send(b));
    auto welcome = client->readMessage();
    ASSERT_TRUE(welcome && welcome->auth_success());
    // Syncing before the tick makes sure that input already sent has been taken in, so a player
    // still at (5, 5) means the move was ignored and not merely late.
    server.sync(*client, welcome->player_id());
    server.tickNow();
    auto snap = client->nextSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(showsAt(*snap, welcome->player_id(), 5, 5));
    // The session has to end before the next pass logs in to the same account, which keeps id 1
    // throughout.
    client->shutdownWrite();
    ASSERT_TRUE(client->waitForClose());
  }
  // An applied move prints a line such as "Player 1 moved to (3, 4)", so no output means that
  // neither pass moved the player.
  EXPECT_EQ(server.stdoutLines(), std::vector<std::string>{});
  EXPECT_EQ(server.stored(1), (db::Position{5, 5}));
}

TEST(Handshake, RefusedLoginsGetTheStoreTextAloneAndAreClosed) {
  TestServer server(manualTicks());
  auto bob = server.joinClient("bob");  // online throughout
  ASSERT_TRUE(bob);
  struct Case {
    const char* name;
    Action first;
  };
  // A wrong password and an unknown name get the same bytes, so the reply does not tell a client
  // whether an account exists.
  const std::vector<Case> cases = {
      {"wrong password", build::login("bob", "nope")},
      {"unknown name", build::login("nobody", "pw:bob")},
      {"empty name and password", build::login("", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(build::auth(c.first)));
    // player_id 0 and auth_success false are not written at all.
    EXPECT_EQ(replyThenClose(*client), refusalBytes("invalid username or password", 0));
  }
  // The single match is bob's own login. The refused ones neither authenticate nor show up in the
  // chat, even when they name a player who is online.
  EXPECT_EQ(server.log.countContaining("authenticated successfully"), 1u);
  EXPECT_EQ(server.chatLog(), std::vector<std::string>{"bob connected"});
}

TEST(Handshake, RegistrationsAreLimitedToThreePerAddressAndDay) {
  // With the monotonic clock faked, time moves only where the test adds to it, so the time left in
  // a refusal can be compared exactly.
  TestServer server(ServerOptions{.tick = std::chrono::nanoseconds(0), .fakeMonotonic = true});
  const std::string source = "127.0.0.5";
  // Returns the raw reply, or an empty string when there was no connection, which matches none of
  // the expected replies.
  auto registerFrom = [&](const std::string& from, const std::string& name) {
    auto client = server.connect(from);
    EXPECT_TRUE(client);
    if (!client) return std::string();
    EXPECT_TRUE(client->send(build::auth(build::registration(name, TestServer::passwordFor(name)))));
    std::string payload;
    EXPECT_EQ(client->readFrame(payload), TestClient::Read::kFrame);
    return payload;
  };
  EXPECT_EQ(registerFrom(source, "carol"), welcomeBytes(1, "carol", 5, 5));
  // A taken name is refused by the store, and the attempt still counts.
  EXPECT_EQ(registerFrom(source, "carol"), refusalBytes("username already exists", 0));
  // This is the third attempt after carol and the refused second carol, and it uses up the
  // allowance. The id is 2, so the refused registration took none.
  EXPECT_EQ(registerFrom(source, "dave"), welcomeBytes(2, "dave", 5, 5));

  auto limit = [](std::string_view left) {
    return refusalBytes(fmt::format("registration limit reached for this IP. Please try again in {}", left),
                        0);
  };
  EXPECT_EQ(registerFrom(source, "erin"), limit("24h0m0s"));
  // The store was not asked: erin has no account.
  auto client = server.connectClient();
  ASSERT_TRUE(client);
  auto refused = client->logIn("erin", TestServer::passwordFor("erin"));
  EXPECT_EQ(refused.code(), StatusCode::kInvalidCredentials) << refused.message();

  // The window is measured on the monotonic clock from the first attempt.
  server.monotonic += (3600LL * 1000 + 500) * 1000 * 1000;
  // The clock moved by 3,600,500 ms, which is 1h0m0.5s, and 24h less that is 22h59m59.5s. The
  // refused attempt in between did not restart the window.
  EXPECT_EQ(registerFrom(source, "erin"), limit("22h59m59.5s"));

  // The limiter's key is the bare dotted address: another address is free,
  // and the limiter itself refuses "127.0.0.5".
  EXPECT_EQ(registerFrom("127.0.0.6", "erin"), welcomeBytes(3, "erin", 5, 5));
  EXPECT_FALSE(server.ctx().limiter.CheckRegistrationLimit(source).ok());
}

TEST(Handshake, IPv6ClientsAreServedAndLimitedUnderTheirSlash64) {
  TestServer server(manualTicks());
  for (int i = 0; i < 3; ++i) {
    // Connecting to ::1 without a bind address makes the loopback address the source too, so all
    // three registrations count under one key.
    auto client = client::Client::connect("::1", server.port());
    ASSERT_TRUE(client.ok()) << client.message();
    auto welcome = (*client)->registerAccount(fmt::format("six{}", i), "pw");
    EXPECT_TRUE(welcome.ok()) << welcome.message();
  }
  // Counted under the /64: any other address in it is refused too.
  for (const char* host : {"::1", "::2", "::ffff:ffff:ffff:ffff"}) {
    auto refused = server.ctx().limiter.CheckRegistrationLimit(addressKey(host));
    // rfind with position 0 matches only at the start, so this tests for a prefix and leaves the
    // time remaining open.
    EXPECT_EQ(refused.message().rfind("registration limit reached for this IP. Please try again in ", 0), 0u)
        << host << ": " << refused.message();
  }
  // Here the fourth group is 1 and not 0. That group belongs to the upper 64 bits, so this is
  // another /64 with an allowance of its own.
  EXPECT_TRUE(server.ctx().limiter.CheckRegistrationLimit(addressKey("0:0:0:1::1")).ok());
}

TEST(Handshake, FramesAreReadTheSameHoweverTheBytesArrive) {
  const std::string first = build::frame(build::auth(build::registration("split", "pw")));
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // offsets into first frame + second frame
    bool byteByByte;
  };
  // The length takes four bytes, so a cut at 2 splits it, one at 4 falls just before the payload
  // and one at 9 leaves five payload bytes in the first piece. first.size() + 3 splits the second
  // frame's length.
  const std::vector<Case> cases = {
      {"first two frames in one write", {}, false},
      {"first frame cut inside its length", {2}, false},
      {"first frame cut after its length", {4}, false},
      {"first frame cut inside its payload", {9}, false},
      {"second frame cut, first one whole", {first.size() + 3}, false},
      {"a byte at a time", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(manualTicks());
    auto client = server.connect();
    ASSERT_TRUE(client);
    // The second frame moves the player (id 1) to (3, 4).
    std::string bytes = first + build::frame(build::batch(1, {build::move(3, 4)}));
    std::vector<size_t> cuts = c.cuts;
    if (c.byteByByte) {
      // Cutting at every offset from 1 to size - 1 makes each piece one byte long, the last being
      // sent after the loop.
      for (size_t i = 1; i < bytes.size(); ++i) cuts.push_back(i);
    }
    size_t from = 0;
    // Each pass sends the bytes from the previous cut up to this one, so cuts must be in
    // increasing order. With {2} that is bytes 0 and 1, then the rest below; with no cuts
    // everything goes in one write.
    for (size_t cut : cuts) {
      ASSERT_TRUE(client->sendRaw(std::string_view(bytes).substr(from, cut - from)));
      from = cut;
      // The pause gives the server time to read a piece by itself before the next arrives; sent
      // back to back, pieces could be merged by TCP. Single bytes wait less, as there are many of
      // them.
      std::this_thread::sleep_for(c.byteByByte ? 1ms : 30ms);
    }
    ASSERT_TRUE(client->sendRaw(std::string_view(bytes).substr(from)));
    std::string payload;
    ASSERT_EQ(client->readFrame(payload), TestClient::Read::kFrame);
    EXPECT_EQ(payload, welcomeBytes(1, "split", 5, 5));
    server.sync(*client, 1);
    server.tickNow();
    auto snap = client->nextSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_TRUE(showsAt(*snap, 1, 3, 4));
    // Exactly one line shows that the second frame was applied once, neither lost nor read twice,
    // wherever the cuts fell.
    EXPECT_EQ(server.stdoutLines(), std::vector<std::string>{"Player 1 moved to (3, 4)"});
  }
}

}  // namespace
}  // namespace fernwick::test
