// The web listener end to end: game sessions over WebSocket at /play (the
// same handshake, refusals, play and takeovers as over TCP, between the two
// transports too), the WebSocket protocol's own rules, the upgrade's
// refusals, and the static files of the web root.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/ws_client.h"

namespace fernwick::test {
namespace {

// Each test runs a TestServer with the web listener on, drives it with raw HTTP or a WsClient, and
// judges it by the replies, the log lines and, in one test, the stored position. Ticks are manual,
// so play follows one order: send a batch, sync until the server has read it, tick, then wait for
// a snapshot that shows the result. Rule checks are mostly tables of cases run in a loop, and as
// the log keeps growing, a repeated line is counted before the step that should add one more.
constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9;

// Takes the options by value, so a test can pass its own; with no argument they start from
// manualTicks(), and the web listener is switched on either way.
ServerOptions webOptions(ServerOptions options = manualTicks()) {
  options.web = true;
  return options;
}

// A null client means the join failed, and id is then still 0. Tests assert on client before they
// use either field.
struct WsJoined {
  std::unique_ptr<WsClient> client;
  int32_t id = 0;
};

// Registers name over WebSocket from a source address of its own.
WsJoined wsJoin(TestServer& server, const std::string& name) {
  WsJoined joined;
  // A fresh address for each player keeps one test's players clear of the limit of three
  // registrations per address.
  auto client = WsClient::connect(server.webPort(), {server.freshSource()});
  // No failure is recorded here; the caller's assertion on client reports it.
  if (!client) return joined;
  auto welcome = client->authenticate(build::registration(name, TestServer::passwordFor(name)));
  // The null check comes first because a connection that ends without a reply gives no message to
  // ask.
  if (!welcome || !welcome->auth_success()) {
    ADD_FAILURE() << "no welcome for " << name << ": " << (welcome ? welcome->error_message() : "no reply");
    return joined;
  }
  joined.id = welcome->player_id();
  joined.client = std::move(client);
  return joined;
}

// As TestServer::sync, over WebSocket: every message sent before has been
// read and queued.
void wsSync(TestServer& server, WsClient& client, int32_t id) {
  std::string prefix = fmt::format("Failed to unmarshal action batch for player {}: ", id);
  // Counted before sending, since the log may hold markers from earlier syncs: with one already
  // there, the wait below is for the second.
  size_t before = server.log.countStartingWith(prefix);
  // A lone 0xff is a protobuf varint that promises another byte and has none, so parsing it fails
  // and logs the line. Messages of one connection are read in order, so that line proves
  // everything sent earlier was read. A failed ASSERT in this helper returns from the helper only,
  // not from the calling test.
  ASSERT_TRUE(client.sendBinary("\xff"));
  ASSERT_TRUE(server.log.waitForPrefix(prefix, before + 1)) << "the session did not read up to the marker";
}

TEST(WebSocket, PlaysLikeTcpInTheSameTickWithTheSameLogLines) {
  TestServer server(webOptions());
  auto ws = wsJoin(server, "wendy");
  auto tcp = server.join("tom");
  ASSERT_TRUE(ws.client && tcp.client);
  EXPECT_TRUE(server.log.has(fmt::format("Player {} (wendy) connected successfully", ws.id)));

  ASSERT_TRUE(ws.client->send(build::batch(ws.id, {build::move(3, -4), build::chat("hi from a browser")})));
  ASSERT_TRUE(tcp.client->send(build::batch(tcp.id, {build::move(9, 9)})));
  // Both sessions are synced before the single tick, so both moves and the chat land in that same
  // tick. Without this a batch could miss it, and no later tick would come to show it.
  wsSync(server, *ws.client, ws.id);
  server.sync(*tcp.client, tcp.id);
  server.tickNow();
  // Both framings carry the same snapshot: both players, the chat line.
  auto sees = [&](const actions::ServerMessage& m) {
    auto chat = chatContents(m);
    return showsAt(m, ws.id, 3, -4) && showsAt(m, tcp.id, 9, 9) &&
           std::find(chat.begin(), chat.end(), "hi from a browser") != chat.end();
  };
  auto wsSees = ws.client->waitForSnapshot(sees);
  auto tcpSees = tcp.client->waitForSnapshot(sees);
  ASSERT_TRUE(wsSees && tcpSees);
  // Compares the whole messages as bytes, so a difference in a field that the predicate does not
  // look at fails too.
  EXPECT_EQ(wsSees->SerializeAsString(), tcpSees->SerializeAsString());

  // DISCONNECT ends it as over TCP: the position saved, the same lines.
  ASSERT_TRUE(ws.client->send(build::batch(ws.id, {build::disconnect()})));
  EXPECT_TRUE(ws.client->waitForEnd());
  // Only this line is waited for. The two checks after it do not wait, so they also require that
  // the request was logged and the position saved before this line appears.
  ASSERT_TRUE(server.log.waitFor(fmt::format("Player {} (wendy) disconnected", ws.id)));
  EXPECT_TRUE(server.log.has(fmt::format("Player {} requested disconnect", ws.id)));
  EXPECT_EQ(server.stored(ws.id), (db::Position{3, -4}));
}

TEST(WebSocket, RefusalsAreTheTcpOnesAndLimitsCountTheBrowsersAddress) {
  TestServer server(webOptions());
  // The temporary client is destroyed at the end of this statement, which leaves the name
  // registered but its player offline for the cases below.
  ASSERT_TRUE(wsJoin(server, "taken").client);
  struct Case {
    const char* name;
    actions::Action first;
    int32_t version;
    std::string error;
  };
  // The two version cases name an existing account yet expect the protocol error, so the version
  // has to be judged before the password. Version 0 counts as none sent, while -1 was sent but
  // lies below the required 1.
  const std::vector<Case> cases = {
      {"wrong password", build::login("taken", "nope"), 1, "invalid username or password"},
      {"name taken", build::registration("taken", "pw"), 1, "username already exists"},
      {"no version", build::login("taken", "pw"), 0, "Client using outdated protocol (pre-versioning)"},
      {"version too old", build::login("taken", "pw"), -1,
       "Client protocol version too old (client: -1, required: 1)"},
      {"a name no one may take", build::registration("", "pw"), 1, "username must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An address per case, so that no refusal here can come from a limit that earlier cases used
    // up.
    auto client = WsClient::connect(server.webPort(), {server.freshSource()});
    ASSERT_TRUE(client);
    auto reply = client->authenticate(c.first, c.version);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->auth_success());
    EXPECT_EQ(reply->error_message(), c.error);
    EXPECT_TRUE(client->waitForEnd());
  }
  // Three registrations per address, counted by the address the browser
  // connects from, and the fourth refused.
  const std::string source = server.freshSource();
  // Each client is gone before the next connects, so what adds up is registrations, not open
  // connections: r0, r1 and r2 are accepted and r3 is refused.
  for (int i = 0; i < 4; ++i) {
    auto client = WsClient::connect(server.webPort(), {source});
    ASSERT_TRUE(client);
    auto reply = client->authenticate(build::registration(fmt::format("r{}", i), "pw"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->auth_success(), i < 3) << i;
    if (i == 3) {
      EXPECT_TRUE(reply->error_message().starts_with("registration limit reached for this IP"))
          << reply->error_message();
    }
  }
}

// Web connections share the one connection cap with the game port's.
TEST(WebSocket, TheConnectionCapCountsWebConnectionsToo) {
  ServerOptions options = webOptions();
  // With room for one connection, the WebSocket player holds the only place and the next
  // connection on either port has to be turned away.
  options.maxConnections = 1;
  TestServer server(options);
  auto ws = wsJoin(server, "first");
  ASSERT_TRUE(ws.client);
  auto tcp = server.connect();
  // Connecting still succeeds above the cap; the refusal shows only as the close that follows.
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->waitForClose());
  EXPECT_EQ(httpGet(server.webPort(), "/").status, 0);  // closed without a reply
  ws.client.reset();
  ASSERT_TRUE(server.log.waitFor("Connection closed and cleanup complete"));
  // Polled because the log line alone does not prove that the place has been given back. Joining
  // before the count is 0 could run into the cap again.
  ASSERT_TRUE(eventually([&] { return server.server().connections().open() == 0; }));
  EXPECT_TRUE(server.join("second").client);
}

TEST(WebSocket, ATakeoverGoesEitherWayBetweenTcpAndWebSocket) {
  TestServer server(webOptions());
  auto tcp = server.join("ann");
  ASSERT_TRUE(tcp.client);
  ASSERT_TRUE(tcp.client->send(build::batch(tcp.id, {build::move(12, 13)})));
  server.sync(*tcp.client, tcp.id);
  // Applies the move before the takeover, so that there is a position other than the starting one
  // to carry over.
  server.tickNow();

  // TCP -> WebSocket: the browser is welcomed where ann stands.
  auto ws = WsClient::connect(server.webPort());
  ASSERT_TRUE(ws);
  auto welcome = ws->authenticate(build::login("ann", TestServer::passwordFor("ann")));
  ASSERT_TRUE(welcome && welcome->auth_success());
  // No tick runs between the login and this check, so the position must come in the welcome
  // itself.
  EXPECT_TRUE(showsAt(*welcome, tcp.id, 12, 13));
  EXPECT_TRUE(tcp.client->waitForClose());
  EXPECT_TRUE(server.log.has(
      fmt::format("Player {} (ann) is already logged in, forcing disconnect of old session", tcp.id)));
  // The batch uses the id from the TCP join: a takeover changes the session, not the player's id.
  ASSERT_TRUE(ws->send(build::batch(tcp.id, {build::move(20, 21)})));
  wsSync(server, *ws, tcp.id);
  server.tickNow();
  ASSERT_TRUE(ws->waitForSnapshot([&](const auto& m) { return showsAt(m, tcp.id, 20, 21); }));

  // WebSocket -> TCP: and back again.
  auto back = server.logIn("ann");
  ASSERT_TRUE(back.client);
  EXPECT_TRUE(ws->waitForEnd());
  server.tickNow();
  ASSERT_TRUE(back.client->waitForSnapshot([&](const auto& m) { return showsAt(m, tcp.id, 20, 21); }));
  // One line for the TCP session that was replaced and one for the WebSocket session. Waiting for
  // both means the old sessions have finished cleaning up before the next steps check that this
  // did not remove the player from the newest one.
  ASSERT_TRUE(server.log.waitForCount(fmt::format("Player {} (ann) disconnected", tcp.id), 2));
  // The newest session still holds ann.
  ASSERT_TRUE(back.client->send(build::batch(back.id, {build::move(1, 1)})));
  server.sync(*back.client, back.id);
  server.tickNow();
  EXPECT_TRUE(back.client->waitForSnapshot([&](const auto& m) { return showsAt(m, back.id, 1, 1); }));
}

TEST(WebSocket, PingsAreAnsweredAndFragmentsJoinedAroundThem) {
  TestServer server(webOptions());
  auto client = WsClient::connect(server.webPort(), {server.freshSource()});
  ASSERT_TRUE(client);
  // Before the login, a ping gets a pong with its own payload.
  ASSERT_TRUE(client->sendFrame(kPing, "before"));
  WsClient::Frame pong;
  ASSERT_EQ(client->readFrame(pong), WsClient::Read::kFrame);
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "before");

  // The login in three fragments, a ping between two of them.
  const std::string login = build::auth(build::registration("frag", "pw")).SerializeAsString();
  // Guards the split below: bytes 0 to 2, bytes 3 to 5, and the rest from 6, which must not be
  // empty.
  ASSERT_GT(login.size(), 6u);
  // The last argument is the final-fragment flag. Only the first fragment carries the binary
  // opcode; the others are continuations, and the message ends with the one sent as final.
  ASSERT_TRUE(client->sendFrame(kBinary, login.substr(0, 3), false));
  ASSERT_TRUE(client->sendFrame(kPing, "between"));
  ASSERT_TRUE(client->sendFrame(kContinuation, login.substr(3, 3), false));
  ASSERT_TRUE(client->sendFrame(kContinuation, login.substr(6), true));
  // The pong is expected ahead of the welcome: the ping has to be answered while the login is
  // still incomplete, and its payload must not end up inside the login.
  ASSERT_EQ(client->readFrame(pong), WsClient::Read::kFrame);
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "between");
  auto welcome = client->readMessage();
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->auth_success());

  // A large batch in fragments arrives whole; an empty message is an empty batch.
  std::vector<actions::Action> moves(40, build::move(0, 0));
  // Only the last of the 40 moves has a target of its own, so seeing the player at 77, 78 shows
  // that the batch was joined through to its end.
  moves.back() = build::move(77, 78);
  const std::string batch = build::batch(welcome->player_id(), moves).SerializeAsString();
  ASSERT_TRUE(client->sendBinary(batch, 50));
  // Zero bytes are a valid protobuf message with every field at its default, so this must neither
  // end the session nor disturb the batch before it.
  ASSERT_TRUE(client->sendBinary(""));
  wsSync(server, *client, welcome->player_id());
  server.tickNow();
  EXPECT_TRUE(
      client->waitForSnapshot([&](const auto& m) { return showsAt(m, welcome->player_id(), 77, 78); }));
}

TEST(WebSocket, ACloseEitherWayIsAnsweredAndEndsLikeAClosedConnection) {
  // The client closes: the server answers with the client's code, and the
  // session ends as a TCP client's that closed between frames.
  {
    // Each block has a server of its own, so the log lines waited for cannot come from the block
    // before.
    TestServer server(webOptions());
    auto p = wsJoin(server, "closer");
    ASSERT_TRUE(p.client);
    ASSERT_TRUE(p.client->sendClose(1000));
    EXPECT_EQ(p.client->waitForCloseFrame(), 1000);
    EXPECT_TRUE(p.client->waitForEnd());
    ASSERT_TRUE(server.log.waitFor("Connection closed and cleanup complete"));
    EXPECT_TRUE(server.log.has(fmt::format("Player {} disconnected gracefully", p.id)));
    EXPECT_TRUE(server.log.has(fmt::format("Player {} (closer) disconnected", p.id)));
  }
  // A reason in UTF-8 is no fault.
  {
    TestServer server(webOptions());
    auto p = wsJoin(server, "reasoned");
    ASSERT_TRUE(p.client);
    // The first two bytes are the close code in network order: 0x03e9 is 1001. The literal is
    // split after them because a hex escape takes every hex digit that follows, and the "a" of
    // "au" would be read as part of it.
    ASSERT_TRUE(p.client->sendFrame(kClose,
                                    "\x03\xe9"
                                    "au revoir, \xc3\xa0 bient\xc3\xb4t"));
    EXPECT_EQ(p.client->waitForCloseFrame(), 1001);
    ASSERT_TRUE(server.log.waitFor(fmt::format("Player {} disconnected gracefully", p.id)));
  }
  // The server stops: its WebSocket clients are told it goes away (1001).
  auto server = std::make_unique<TestServer>(webOptions());
  auto p = wsJoin(*server, "stayer");
  ASSERT_TRUE(p.client);
  server->tickNow();
  // A snapshot received shows that the session is in play before the server is stopped, not still
  // joining.
  ASSERT_TRUE(p.client->nextSnapshot());
  server.reset();
  EXPECT_EQ(p.client->waitForCloseFrame(), 1001);
}

TEST(WebSocket, FramesThatBreakTheRulesCloseWithTheirCodeAndALogLine) {
  struct Case {
    const char* name;
    std::function<bool(WsClient&)> send;
    uint16_t code;
    std::string logged;  // after "Error reading message length from player N: "
  };
  // One byte above the limit, the smallest message that must be refused.
  const std::string big(kMaxClientFrame + 1, 'x');
  // A close frame with code 1000 and this reason.
  auto closeWithReason = [](std::string reason) {
    // The length 2 is given so that exactly the two code bytes are taken, 0x03e8 being 1000. The
    // reason is captured by value because the returned lambda runs long after this call has ended.
    return [reason](WsClient& c) { return c.sendFrame(kClose, std::string("\x03\xe8", 2) + reason); };
  };
  // Codes follow the kind of fault: 1002 for broken framing, 1003 for a message type not accepted,
  // 1007 for invalid text and 1009 for too much data. The size limit holds for the joined message
  // as well: two fragments of half the limit just fit, and the one byte left over breaks it. The
  // bytes ed a0 80 would encode U+D800, which UTF-8 forbids although the pattern looks like a
  // three-byte character.
  const std::vector<Case> cases = {
      {"text", [](WsClient& c) { return c.sendFrame(kText, "hello"); }, 1003,
       "websocket: text messages are not accepted"},
      {"unmasked", [](WsClient& c) { return c.sendFrame(kBinary, "\x08\x01", true, false); }, 1002,
       "websocket: client frame is not masked"},
      {"above 1 MiB in one frame", [&](WsClient& c) { return c.sendFrame(kBinary, big); }, 1009,
       fmt::format("frame length {} exceeds the limit of {} bytes", big.size(), kMaxClientFrame)},
      {"above 1 MiB in fragments", [&](WsClient& c) { return c.sendBinary(big, kMaxClientFrame / 2); }, 1009,
       fmt::format("frame length {} exceeds the limit of {} bytes", big.size(), kMaxClientFrame)},
      {"a continuation whose 64-bit length would wrap the count",
       [](WsClient& c) {
         // After two bytes of an unfinished message comes a final continuation (0x80) whose second
         // byte 0xff means masked, with a 64-bit length following. The twelve 0xff bytes are eight
         // of length and four of mask. Added in 64 bits, 2 + UINT64_MAX wraps to 1, which would
         // pass a plain check of the sum against the limit.
         return c.sendFrame(kBinary, "ab", false) &&
                c.sendRaw(std::string("\x80\xff") + std::string(12, '\xff'));
       },
       1009, fmt::format("frame length {} exceeds the limit of {} bytes", UINT64_MAX, kMaxClientFrame)},
      {"a continuation first", [](WsClient& c) { return c.sendFrame(kContinuation, "x"); }, 1002,
       "websocket: continuation frame without a message"},
      {"a fragmented ping", [](WsClient& c) { return c.sendFrame(kPing, "x", false); }, 1002,
       "websocket: fragmented or oversized control frame"},
      {"a close whose reason is not UTF-8", closeWithReason("bye \xff"), 1007,
       "websocket: close reason is not valid UTF-8"},
      {"a close whose reason is a surrogate", closeWithReason("\xed\xa0\x80"), 1007,
       "websocket: close reason is not valid UTF-8"},
  };
  TestServer server(webOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is the distance of c from the start of the vector, which works only because c is a
    // reference to the element and not a copy. Each case needs a new player, rule0, rule1 and so
    // on, as the fault ends the session.
    auto p = wsJoin(server, fmt::format("rule{}", &c - cases.data()));
    ASSERT_TRUE(p.client);
    // The server may close before it has read every byte.
    (void)c.send(*p.client);
    EXPECT_EQ(p.client->waitForCloseFrame(), c.code);
    ASSERT_TRUE(
        server.log.waitFor(fmt::format("Error reading message length from player {}: {}", p.id, c.logged)));
    ASSERT_TRUE(server.log.waitFor(fmt::format("Player {} (rule{}) disconnected", p.id, &c - cases.data())));
  }
  // Before the login, a rule broken is the first message's failure.
  auto client = WsClient::connect(server.webPort());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendFrame(kText, "{}"));
  EXPECT_EQ(client->waitForCloseFrame(), 1003);
  EXPECT_TRUE(
      server.log.waitFor("Failed to read auth message length: websocket: text messages are not accepted"));
}

TEST(WebSocket, AMessageRightBehindTheUpgradeRequestIsRead) {
  TestServer server(webOptions());
  auto tcp = TestClient::connect("127.0.0.1", server.webPort());
  ASSERT_TRUE(tcp);
  // The request and the login in one write, as a client may pipeline them.
  std::string login = build::auth(build::registration("eager", "pw")).SerializeAsString();
  // A frame header by hand: 0x82 is a final binary frame, the next byte is the mask bit plus the
  // length, and four zero bytes are the mask.
  std::string frame = {static_cast<char>(0x82), static_cast<char>(0x80 | login.size()), 0, 0, 0, 0};
  // The length has only seven bits in that byte, and 126 and 127 announce a longer length field,
  // so 125 is the most this header can state.
  ASSERT_LT(login.size(), 126u);
  ASSERT_TRUE(tcp->sendRaw(upgradeRequest() + frame + login));  // a zero mask: the bytes as they are
  // The first player registered on a new server has id 1.
  EXPECT_TRUE(server.log.waitFor("Player 1 (eager) connected successfully"));
}

TEST(WebSocket, MalformedUpgradesAreRefusedWithAReasonAndALogLine) {
  TestServer server(webOptions());
  // The sample key of RFC 6455, so the accept value it must lead to is known and can be compared
  // at the end.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Each header passed in brings its own line end, so the last line end here is the blank line
  // that closes the head.
  auto request = [&](std::string_view method, std::string_view version, std::string_view headers) {
    return fmt::format("{} /play HTTP/{}\r\nHost: x\r\n{}\r\n", method, version, headers);
  };
  // An empty argument leaves its header out altogether instead of sending it without a value.
  auto headers = [&](std::string_view upgrade, std::string_view connection, std::string_view wsVersion,
                     std::string_view wsKey) {
    std::string h;
    if (!upgrade.empty()) h += fmt::format("Upgrade: {}\r\n", upgrade);
    if (!connection.empty()) h += fmt::format("Connection: {}\r\n", connection);
    if (!wsVersion.empty()) h += fmt::format("Sec-WebSocket-Version: {}\r\n", wsVersion);
    if (!wsKey.empty()) h += fmt::format("Sec-WebSocket-Key: {}\r\n", wsKey);
    return h;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Each case departs from a valid upgrade, most in just one point. Only a wrong or absent version
  // gets 426, which tells the client what to change; the other faults are 400. A repeated key is
  // refused even when both values are the same.
  const std::vector<Case> cases = {
      {"a plain GET", request("GET", "1.1", ""), 400},
      {"no Upgrade", request("GET", "1.1", headers("", "Upgrade", "13", key)), 400},
      {"Upgrade to something else", request("GET", "1.1", headers("h2c", "Upgrade", "13", key)), 400},
      {"no Connection: upgrade", request("GET", "1.1", headers("websocket", "keep-alive", "13", key)), 400},
      {"version 8", request("GET", "1.1", headers("websocket", "Upgrade", "8", key)), 426},
      {"no version", request("GET", "1.1", headers("websocket", "Upgrade", "", key)), 426},
      {"no key", request("GET", "1.1", headers("websocket", "Upgrade", "13", "")), 400},
      {"a key of 15 bytes",
       request("GET", "1.1", headers("websocket", "Upgrade", "13", "dGhlIHNhbXBsZSBub25jZQ")), 400},
      {"a key not base64",
       request("GET", "1.1", headers("websocket", "Upgrade", "13", "dGhlIHNhbXBsZSBub25j!Q==")), 400},
      {"POST", request("POST", "1.1", headers("websocket", "Upgrade", "13", key)), 400},
      {"HTTP/1.0", request("GET", "1.0", headers("websocket", "Upgrade", "13", key)), 400},
      {"two keys",
       request(
           "GET", "1.1",
           headers("websocket", "Upgrade", "13", key) + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"),
       400},
      {"the same key twice",
       request("GET", "1.1",
               headers("websocket", "Upgrade", "13", key) + "Sec-WebSocket-Key: " + key + "\r\n"),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line starts the same for each case, so the wait below asks for one more than there were
    // before this request.
    size_t refused = server.log.countStartingWith("Refused WebSocket upgrade from 127.0.0.1:");
    HttpReply reply = httpExchange(server.webPort(), c.request);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    if (c.status == 426) {
      EXPECT_EQ(reply.headers["sec-websocket-version"], "13");
    }
    EXPECT_TRUE(server.log.waitForPrefix("Refused WebSocket upgrade from 127.0.0.1:", refused + 1));
  }
  // None of them became a session.
  EXPECT_EQ(server.log.count("Connection closed and cleanup complete"), 0u);
  // Case and lists do not matter; the accept value is the RFC's example.
  HttpReply ok = httpExchange(
      server.webPort(), request("GET", "1.1", headers("WebSocket", "keep-alive, Upgrade", "13", key)), 500ms);
  EXPECT_EQ(ok.status, 101) << ok.raw;
  EXPECT_EQ(ok.headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // This one did, and it ends once the client has gone.
  EXPECT_TRUE(server.log.waitForCount("Connection closed and cleanup complete", 1));
}

// A web root with one of each kind of file, a directory, and a link out of it.
class WebRootFixture {
 public:
  WebRootFixture() {
    write("index.html", "<p>game</p>");
    write("status.html", "<p>status</p>");
    write("app.js", "let a = 1;");
    write("style.css", "p {}");
    write("actions.proto", "syntax = \"proto3\";");
    write("data.json", "{}");
    write("logo.svg", "<svg/>");
    write("blob.bin", "xyz");
    // Must come before the write into vendor, because opening an ofstream does not create
    // directories.
    mkdir(root_.file("vendor").c_str(), 0755);
    write("vendor/protobuf.js", "var protobuf;");
    std::ofstream(outside_.file("secret.txt")) << "outside";
    // Two links that differ only in where they lead: this one leaves the root and must give 404,
    // while inside.js resolves to a file within it and is served.
    symlink(outside_.file("secret.txt").c_str(), root_.file("link.txt").c_str());
    symlink(root_.file("app.js").c_str(), root_.file("inside.js").c_str());
  }
  const std::string& path() const { return root_.path(); }

 private:
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // call returns.
  void write(const std::string& name, const std::string& text) { std::ofstream(root_.file(name)) << text; }
  TempDir root_, outside_;
};

TEST(WebListener, ServesTheWebRootAndNothingOutsideIt) {
  // Declared before the server, so it is destroyed after it and the files exist for as long as the
  // server runs.
  WebRootFixture root;
  ServerOptions options = webOptions();
  options.webRoot = root.path();
  TestServer server(options);
  struct Case {
    std::string target;
    int status;
    std::string type;  // for 200
    std::string body;
  };
  // The targets cover the query being dropped, /status finding status.html, and escapes being
  // decoded: %70 is "p". The escaped forms of "..", "/" and "\" must not lead out of the root
  // either, and %00 must not cut the name down to app.js, which exists. A well-formed target that
  // may not be served looks like a missing file, 404; one that cannot be parsed, as with %zz or no
  // leading slash, is 400.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "<p>game</p>"},
      {"/index.html?x=1", 200, "text/html; charset=utf-8", "<p>game</p>"},
      {"/status", 200, "text/html; charset=utf-8", "<p>status</p>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "let a = 1;"},
      {"/style.css", 200, "text/css; charset=utf-8", "p {}"},
      {"/actions.proto", 200, "text/plain; charset=utf-8", "syntax = \"proto3\";"},
      {"/data.json", 200, "application/json", "{}"},
      {"/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/blob.bin", 200, "application/octet-stream", "xyz"},
      {"/vendor/protobuf.js", 200, "text/javascript; charset=utf-8", "var protobuf;"},
      {"/vendor/%70rotobuf.js", 200, "text/javascript; charset=utf-8", "var protobuf;"},
      {"/inside.js", 200, "text/javascript; charset=utf-8", "let a = 1;"},
      {"/missing.html", 404, "", ""},
      {"/vendor", 404, "", ""},
      {"/vendor/", 404, "", ""},
      {"/link.txt", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/vendor/../../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/vendor%2f..%2f..%2fsecret.txt", 404, "", ""},
      {"/..%5csecret.txt", 404, "", ""},
      {"/app.js%00.html", 404, "", ""},
      {"/bad%zz", 400, "", ""},
      {"no-slash", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = httpGet(server.webPort(), c.target);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.headers["connection"], "close");
    // The type and body are given for served files only; refusals are judged by status and the
    // connection header.
    if (c.status != 200) continue;
    EXPECT_EQ(reply.headers["content-type"], c.type);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers["content-length"], std::to_string(c.body.size()));
  }
  // A head that arrives in pieces is read whole.
  {
    auto client = TestClient::connect("127.0.0.1", server.webPort());
    ASSERT_TRUE(client);
    // The cuts fall within the method, within a header name, and between the CR and LF of both
    // line ends. The pause gives each piece time to arrive by itself instead of being merged with
    // the next.
    for (std::string piece : {"GE", "T /app.js HTTP/1.1\r\nHo", "st: x\r", "\n", "\r\n"}) {
      ASSERT_TRUE(client->sendRaw(piece));
      std::this_thread::sleep_for(20ms);
    }
    std::string raw;
    // Reads until the server closes, which it does after one reply; an error ends the loop as
    // well.
    for (char buf[4096];;) {
      ssize_t n = ::read(client->fd(), buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    HttpReply reply = parseHttpReply(raw);
    EXPECT_EQ(reply.status, 200) << raw;
    EXPECT_EQ(reply.body, "let a = 1;");
  }
  // HEAD: the head of a GET, no body.
  HttpReply head = httpGet(server.webPort(), "/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The size of app.js, "let a = 1;", which HEAD has to announce although no body follows.
  EXPECT_EQ(head.headers["content-length"], "10");
  EXPECT_EQ(head.body, "");
  // Other methods are not allowed, with or without a body.
  for (std::string request : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                              "DELETE /app.js HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    HttpReply reply = httpExchange(server.webPort(), request);
    EXPECT_EQ(reply.status, 405) << request;
    EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
  }
  // A GET has no body.
  EXPECT_EQ(
      httpExchange(server.webPort(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc").status,
      400);
}

TEST(WebListener, RequestsAreCappedInSizeAndTime) {
  ServerOptions options = webOptions();
  // Short, so that the two cases which wait for it, the unfinished head and the missing login, end
  // quickly.
  options.handshakeDeadline = 300ms;
  TestServer server(options);
  // A head above 8 KiB.
  HttpReply big = httpExchange(
      server.webPort(), "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.status, 431) << big.raw;
  EXPECT_TRUE(server.log.waitForPrefix("Bad HTTP request from 127.0.0.1:"));
  // The limit is the whole head's, start line and blank line included,
  // however it is split into fields.
  struct HeadCase {
    const char* name;
    size_t targetBytes;
    size_t size;
    size_t fieldBytes;
    int status;
  };
  // Heads within the limit expect 404, not 200: the request is accepted and looked up, and a
  // target made of "m" names no file. The pair at exactly the limit and one byte over fixes the
  // boundary.
  const HeadCase heads[] = {
      {"many small fields, twice the limit", 1, 2 * kMaxHttpHeadBytes, 24, 431},
      {"a long target and fields, each below the limit", 6000, 12000, 60, 431},
      {"one byte over the limit", 1, kMaxHttpHeadBytes + 1, 24, 431},
      {"exactly the limit", 1, kMaxHttpHeadBytes, 24, 404},
      {"exactly the limit, a long target", 6000, kMaxHttpHeadBytes, 60, 404},
  };
  for (const auto& c : heads) {
    SCOPED_TRACE(c.name);
    std::string head = fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n", std::string(c.targetBytes, 'm'));
    // Fields of fieldBytes, then one that makes the head end at size.
    for (int i = 0;; ++i) {
      // The room left for fields, with 2 bytes kept back for the blank line that ends the head.
      const size_t left = c.size - head.size() - 2;
      // The last field takes all that is left once two full ones no longer fit, so there is never
      // a remainder too short for a name. With 52 bytes left and fields of 24, one of 24 is
      // written, and then the last takes all 28 instead of leaving 4.
      const size_t bytes = left < 2 * c.fieldBytes ? left : c.fieldBytes;
      const std::string name = fmt::format("X-{}: ", i);
      // The value fills what the name and the 2 bytes of line end leave: a 24-byte field named
      // "X-10: " gets 16 bytes of value.
      head += name + std::string(bytes - name.size() - 2, 'v') + "\r\n";
      if (bytes == left) break;
    }
    head += "\r\n";
    ASSERT_EQ(head.size(), c.size);
    size_t refused = server.log.countStartingWith("Bad HTTP request from 127.0.0.1:");
    HttpReply reply = httpExchange(server.webPort(), head);
    EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 200);
    if (c.status == 431) {
      EXPECT_TRUE(server.log.waitForPrefix("Bad HTTP request from 127.0.0.1:", refused + 1));
      // The first count takes in every refused request so far, whatever the reason. Equal numbers
      // therefore mean that each was refused for the size of its head.
      EXPECT_EQ(
          server.log.countContaining(fmt::format(": the head is larger than {} bytes", kMaxHttpHeadBytes)),
          refused + 1);
    }
  }
  // Not HTTP at all.
  EXPECT_EQ(httpExchange(server.webPort(), "\x16\x03\x01 hello\r\n\r\n").status, 400);
  // A head that never ends.
  HttpReply slow = httpExchange(server.webPort(), "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(slow.status, 408) << slow.raw;
  EXPECT_TRUE(server.log.waitForPrefix("No complete HTTP request from 127.0.0.1:"));
  // An upgrade with no login after it: the handshake deadline of any game
  // client.
  auto idle = WsClient::connect(server.webPort());
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->waitForEnd());
  EXPECT_TRUE(server.log.waitFor("No complete auth message received within 300ms"));
}

}  // namespace
}  // namespace fernwick::test
