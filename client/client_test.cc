// The client library end to end: against the in-process server for what a
// game session does, and against a stand-in that misbehaves on purpose for
// every way a connection can end.
#include "client/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "actions/actions.pb.h"
#include "protocol/frame.h"
#include "testing/fd.h"
#include "testing/test_server.h"

namespace fernwick::client {
namespace {

using namespace std::chrono_literals;
using test::anyShows;
using test::eventually;
using test::Inbox;
using test::kPatience;
using test::pollUntil;
using test::TestServer;

// ---------------------------------------------------------------------------
// Helpers

LoginResult logInAgain(TestServer& server, const std::string& name, std::unique_ptr<Client>& out) {
  out = server.connectClient();
  if (!out) return LoginResult::failure(Status::error(StatusCode::kIo, "no connection"));
  return out->logIn(name, TestServer::passwordFor(name));
}

// ---------------------------------------------------------------------------
// Logging in

TEST(ClientLogin, WelcomeCarriesTheAccountAndItsSavedPlace) {
  TestServer server;
  auto ann = server.joinClient("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->playerID(), 1);
  ASSERT_TRUE(ann->move(-7, 40).ok());
  ASSERT_TRUE(pollUntil(*ann, [&](const Snapshot&) { return ann->applied(); }));
  ASSERT_TRUE(ann->disconnect().ok());
  ASSERT_TRUE(server.log.waitFor("Player 1 requested disconnect"));
  EXPECT_EQ(ann->ending()->reason, EndReason::kLeft);

  ASSERT_TRUE(server.log.waitFor("Player 1 (ann) disconnected"));
  std::unique_ptr<Client> again;
  auto welcome = logInAgain(server, "ann", again);
  ASSERT_TRUE(welcome.ok()) << welcome.message();
  EXPECT_EQ(welcome->playerID, 1);
  EXPECT_EQ(welcome->username, "ann");
  EXPECT_EQ(welcome->serverProtocolVersion, 1);
  EXPECT_EQ(std::pair(welcome->x, welcome->y), std::pair(-7, 40)) << "the place it left";
}

// Each refusal: the server's text word for word, a code to branch on, and
// an ending that says the login was refused.
TEST(ClientLogin, RefusalsAreValuesWithTheServersText) {
  TestServer server(test::ServerOptions{.fakeMonotonic = true});
  ASSERT_TRUE(server.joinClient("taken"));
  // Three registrations from one address use up its allowance.
  const std::string crowded = server.freshSource();
  for (const char* name : {"r1", "r2", "r3"}) {
    auto c = Client::connect("127.0.0.1", server.port(), {.bindAddress = crowded});
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->registerAccount(name, "pw").ok());
  }
  // Ten failed logins from one address bar it from logging in.
  const std::string guesser = server.freshSource();
  for (int i = 0; i < 10; ++i) {
    auto c = Client::connect("127.0.0.1", server.port(), {.bindAddress = guesser});
    ASSERT_TRUE(c.ok());
    ASSERT_EQ((*c)->logIn("taken", "guess").code(), StatusCode::kInvalidCredentials);
  }
  server.monotonic += 11'426'988'698;  // the limiters' clock moves on
  // Five logins to one account in a second use up its logins.
  ASSERT_TRUE(server.joinClient("busy"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server.logInClient("busy"));

  struct Case {
    std::string name;
    int32_t version;
    std::string bind;
    bool registering;
    std::string user, password;
    StatusCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"wrong password", 1, "", false, "taken", "nope", StatusCode::kInvalidCredentials,
       "invalid username or password"},
      {"unknown name", 1, "", false, "nobody", "pw", StatusCode::kInvalidCredentials,
       "invalid username or password"},
      {"name taken", 1, server.freshSource(), true, "taken", "pw", StatusCode::kUserExists,
       "username already exists"},
      {"registration limit", 1, crowded, true, "r4", "pw", StatusCode::kRateLimited,
       "registration limit reached for this IP. Please try again in 23h59m48.573011302s"},
      {"failed-login limit", 1, guesser, false, "taken", TestServer::passwordFor("taken"),
       StatusCode::kRateLimited, "too many failed login attempts, try again in 14m48.573011302s"},
      {"logins to one account", 1, server.freshSource(), false, "busy", TestServer::passwordFor("busy"),
       StatusCode::kRateLimited, "too many logins to this account, try again in 1s"},
      {"a new name the rules refuse", 1, server.freshSource(), true, "tab\tbed", "pw",
       StatusCode::kInvalidArgument, "username must not contain control characters"},
      {"no version", 0, "", false, "taken", "pw", StatusCode::kInvalidArgument,
       "Client using outdated protocol (pre-versioning)"},
      {"version too old", -1, "", false, "taken", "pw", StatusCode::kInvalidArgument,
       "Client protocol version too old (client: -1, required: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client =
        Client::connect("127.0.0.1", server.port(), {.protocolVersion = c.version, .bindAddress = c.bind});
    ASSERT_TRUE(client.ok()) << client.message();
    auto result =
        c.registering ? (*client)->registerAccount(c.user, c.password) : (*client)->logIn(c.user, c.password);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.refused());
    EXPECT_EQ(result.code(), c.code) << statusCodeName(result.code());
    EXPECT_EQ(result.message(), c.text);
    auto ending = (*client)->ending();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->reason, EndReason::kRefused);
    EXPECT_EQ(ending->text, "the server refused the login: " + c.text);
    EXPECT_EQ((*client)->move(1, 1).code(), StatusCode::kClosed) << "nothing more goes out";
  }
}

// Texts the server could only drop are refused here, before anything goes.
TEST(ClientLogin, TextsTheServerWouldDropAreNotSent) {
  TestServer server;
  auto client = Client::connect("127.0.0.1", server.port());
  ASSERT_TRUE(client.ok());
  auto bad = (*client)->logIn("bad\xff", "pw");
  EXPECT_FALSE(bad.refused());
  EXPECT_EQ(bad.code(), StatusCode::kInvalidUtf8);
  EXPECT_EQ(bad.message(), "the name is not valid UTF-8");
  EXPECT_EQ((*client)->move(1, 1).message(), "not logged in");

  auto ann = server.joinClient("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->say("\xc3\x28").code(), StatusCode::kInvalidUtf8);
  auto huge = ann->say(std::string(kMaxClientFrame, 'a'));
  EXPECT_EQ(huge.code(), StatusCode::kTooLarge);
  EXPECT_FALSE(ann->ending()) << "the connection goes on";
  ASSERT_TRUE(ann->say("after all").ok());
  std::vector<ChatLine> chat;
  ASSERT_TRUE(pollUntil(
      *ann, [&](const Snapshot&) { return ann->applied(); }, &chat));
  EXPECT_EQ(test::chatContents(chat).back(), "after all");
}

// ---------------------------------------------------------------------------
// Playing

TEST(ClientSession, MovesAreSeenByEveryoneAndTimed) {
  TestServer server;
  Inbox inbox;  // bob receives on the library's thread, ann polls; it outlives bob
  auto ann = server.joinClient("ann");
  auto bob = server.joinClient("bob");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(bob->startReceiving(inbox.onSnapshot(), inbox.onEnd()).ok());
  EXPECT_EQ(bob->nextSnapshot(10ms).code(), StatusCode::kInvalidArgument) << "one way of receiving";

  ASSERT_TRUE(ann->move(-3, 12).ok());
  EXPECT_FALSE(ann->applied());
  auto seen = pollUntil(*ann, [&](const Snapshot& s) { return test::showsAt(s, 1, -3, 12); });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(ann->applied());
  ASSERT_TRUE(ann->lastMoveRoundTrip());
  EXPECT_GT(*ann->lastMoveRoundTrip(), 0ns);
  EXPECT_LT(*ann->lastMoveRoundTrip(), kPatience);
  EXPECT_TRUE(inbox.waitFor([](const auto& snaps) { return anyShows(snaps, 1, -3, 12); }))
      << "bob sees ann's move";

  // bob's own moves, sent from the test thread while his receiver runs.
  ASSERT_TRUE(bob->move(2147483647, -2147483648).ok());
  ASSERT_TRUE(bob->waitUntilApplied(kPatience).ok());
  EXPECT_TRUE(
      pollUntil(*ann, [](const Snapshot& s) { return test::showsAt(s, 2, 2147483647, -2147483648); }));
  EXPECT_EQ(seen->players.size(), 2u);
  EXPECT_EQ(seen->findByName("bob")->id, 2);
}

// Every line reaches the client once, the read-mark is the newest line's
// stamp, and the server holds the mark the client reports.
TEST(ClientSession, ChatArrivesOnceAndTheMarkFollowsIt) {
  TestServer server;
  auto ann = server.joinClient("ann");
  auto bob = server.joinClient("bob");
  ASSERT_TRUE(ann && bob);
  std::vector<ChatLine> chat;
  for (std::string text : {"one", "two", "three"}) {
    ASSERT_TRUE(bob->say(text).ok());
    ASSERT_TRUE(ann->move(static_cast<int32_t>(text.size()), 0).ok());  // batches cross snapshots
  }
  ASSERT_TRUE(pollUntil(
      *ann, [&](const Snapshot&) { return !chat.empty() && chat.back().content == "three"; }, &chat));
  auto texts = test::chatContents(chat);
  for (const char* t : {"ann connected", "bob connected", "one", "two", "three"}) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), t), 1)
        << t << " in " << fmt::format("{}", fmt::join(texts, "|"));
  }
  EXPECT_EQ(chat.back().username, "bob");
  EXPECT_EQ(chat.back().playerID, 2);
  EXPECT_TRUE(std::find_if(chat.begin(), chat.end(), [](const ChatLine& l) {
                return l.content == "ann connected" && l.fromSystem() && l.username == "System";
              }) != chat.end());
  EXPECT_EQ(ann->readMark(), chat.back().timestamp);
  EXPECT_TRUE(std::is_sorted(chat.begin(), chat.end(),
                             [](const ChatLine& a, const ChatLine& b) { return a.timestamp < b.timestamp; }));

  // The next batch reports the mark; the server's record takes it.
  ASSERT_TRUE(ann->move(9, 9).ok());
  auto record = server.ctx().registry.findPlayer(1);
  ASSERT_TRUE(record);
  EXPECT_TRUE(eventually([&] {
    MutexLock lock(record->mutex());
    return record->LastSeenMsgTimestamp == ann->readMark();
  }));
}

// A batch that carries an older mark than a snapshot already on its way
// makes the server send that snapshot's lines again: the client must not
// show them twice. With ticks driven by the test, the crossing is certain.
TEST(ClientSession, LinesSentAgainAfterACrossingReachTheCallerOnce) {
  TestServer server(test::manualTicks());
  auto ann = server.joinClient("ann");
  auto bob = server.joinClient("bob");
  ASSERT_TRUE(ann && bob);
  server.tickNow();
  std::vector<ChatLine> chat;
  ASSERT_TRUE(pollUntil(
      *ann, [](const Snapshot&) { return true; }, &chat));
  const int64_t markBefore = ann->readMark();
  ASSERT_GT(markBefore, 0);

  // A tick applies the line and sends it to ann, who does not read yet.
  ASSERT_TRUE(bob->say("only once").ok());
  ASSERT_TRUE(eventually([&] {
    server.tickNow();
    auto log = server.chatLog();
    return std::find(log.begin(), log.end(), "only once") != log.end();
  }));
  auto record = server.ctx().registry.findPlayer(ann->playerID());
  ASSERT_TRUE(record);
  auto serverMark = [&] {
    MutexLock lock(record->mutex());
    return record->LastSeenMsgTimestamp;
  };
  ASSERT_GT(serverMark(), markBefore) << "the line is on its way to ann";

  // ann's batch still reports the older mark, which the server takes; the
  // next tick sends the line again.
  ASSERT_TRUE(ann->move(1, 2).ok());
  ASSERT_TRUE(eventually([&] { return serverMark() == markBefore; }));
  server.tickNow();

  ASSERT_TRUE(pollUntil(
      *ann, [](const Snapshot& s) { return test::showsAt(s, 1, 1, 2); }, &chat));
  auto texts = test::chatContents(chat);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "only once"), 1)
      << fmt::format("{}", fmt::join(texts, "|"));
  EXPECT_EQ(ann->readMark(), chat.back().timestamp);
}

// ---------------------------------------------------------------------------
// How sessions end

TEST(ClientEnding, ANewerLoginEndsTheOlderClient) {
  TestServer server;
  Inbox inbox;
  auto older = server.joinClient("ann");
  ASSERT_TRUE(older);
  ASSERT_TRUE(older->startReceiving(inbox.onSnapshot(), inbox.onEnd()).ok());
  // A snapshot in the inbox proves that the older client's receiver is at work before the second
  // login takes the player over.
  ASSERT_TRUE(inbox.waitFor([](const auto& snaps) { return !snaps.empty(); }));

  std::unique_ptr<Client> newer;
  ASSERT_TRUE(logInAgain(server, "ann", newer).ok());
  auto ending = inbox.waitForEnd();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->reason, EndReason::kServerClosed);
  EXPECT_EQ(ending->text, "the server closed the connection");
  EXPECT_EQ(older->ending()->reason, EndReason::kServerClosed);
  EXPECT_EQ(older->move(1, 1).code(), StatusCode::kClosed);
  // The status of a late send carries the text of the ending, so a caller learns the cause without
  // asking ending().
  EXPECT_EQ(older->move(1, 1).message(), "the server closed the connection");

  // The newer one plays on.
  ASSERT_TRUE(newer->move(4, 4).ok());
  EXPECT_TRUE(pollUntil(*newer, [](const Snapshot& s) { return test::showsAt(s, 1, 4, 4); }));
  // The count is final only after the join; until then the receiver thread could still be running.
  older.reset();  // joins its receiver, which ran onEnd once
  EXPECT_EQ(inbox.ends(), 1);
}

TEST(ClientEnding, AServerThatStopsEndsEveryClient) {
  auto server = std::make_unique<TestServer>();
  Inbox inbox;
  auto polling = server->joinClient("ann");
  auto receiving = server->joinClient("bob");
  ASSERT_TRUE(polling && receiving);
  ASSERT_TRUE(receiving->startReceiving(inbox.onSnapshot(), inbox.onEnd()).ok());
  ASSERT_TRUE(pollUntil(*polling, [](const Snapshot& s) { return s.players.size() == 2; }));

  server.reset();
  auto ending = inbox.waitForEnd();
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->reason, EndReason::kServerClosed);
  Result<Snapshot> last = Status::error(StatusCode::kTimedOut, "");
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until && (last.ok() || last.code() == StatusCode::kTimedOut);) {
    last = polling->nextSnapshot(100ms);  // what was sent before the stop comes first
  }
  EXPECT_EQ(last.code(), StatusCode::kClosed);
  EXPECT_EQ(polling->ending()->reason, EndReason::kServerClosed);
}

// Leaving the way the protocol asks keeps what was sent: the last move is
// seen before DISCONNECT goes, so the server saves it.
TEST(ClientEnding, DisconnectAfterTheLastMoveIsSeenSavesIt) {
  TestServer server;
  Inbox inbox;
  auto ann = server.joinClient("ann");
  ASSERT_TRUE(ann);
  ASSERT_TRUE(ann->startReceiving(inbox.onSnapshot(), inbox.onEnd()).ok());
  ASSERT_TRUE(ann->move(31, -41).ok());
  ASSERT_TRUE(ann->say("bye").ok());
  // Covers both the move and the line. Without it the server could drop either at the leave, and
  // the stored place below could be the old one.
  ASSERT_TRUE(ann->waitUntilApplied(kPatience).ok());
  ASSERT_TRUE(ann->disconnect().ok());
  EXPECT_EQ(ann->ending()->reason, EndReason::kLeft) << "ended before disconnect() returned";
  ASSERT_TRUE(server.log.waitFor("Player 1 (ann) disconnected"));
  EXPECT_TRUE(server.log.has("Player 1 requested disconnect"));
  // The store is read after the disconnect shows in the log, not right after disconnect() returns,
  // since the server finishes the leave on its own threads.
  EXPECT_EQ(server.stored(1), (db::Position{31, -41}));
  EXPECT_EQ(inbox.waitForEnd()->reason, EndReason::kLeft);
  EXPECT_EQ(ann->say("too late").code(), StatusCode::kClosed);
  EXPECT_TRUE(ann->disconnect().ok()) << "leaving twice is no error";
}

// A stand-in server on a loopback port: reads the client's first frame,
// answers with bytes the test chose, then closes, resets, waits for the
// client to go, or keeps the connection open after that until release().
class StandIn {
 public:
  // kClose and kReset end the connection right after the reply. kHold waits for the client to end
  // its side first. kKeepOpen does the same and then still holds the socket until release() or
  // kPatience, so the client never sees the server close in answer to its leave.
  enum class Then { kClose, kReset, kHold, kKeepOpen };

  // The port is listening before the constructor returns, so a client can connect at once, even if
  // the thread has not reached accept yet.
  StandIn(std::string reply, Then then) {
    listen_ = test::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_.get(), 1), 0);
    // The port was left at 0, which makes the kernel pick a free one; this reads back which it
    // was.
    getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket set up above.
    thread_ = std::thread([this, reply = std::move(reply), then] { serve(reply, then); });
  }
  ~StandIn() {
    // Must come before the join, or a kKeepOpen thread would sit out the rest of kPatience.
    release();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  void release() {
    // Tests may release early and the destructor releases again; setting a promise twice throws,
    // so the second call has to do nothing.
    std::call_once(released_, [this] { release_.set_value(); });
  }

 private:
  void serve(const std::string& reply, Then then) {
    pollfd p{listen_.get(), POLLIN, 0};
    // Without a time limit, a client that never connects would leave the destructor's join waiting
    // forever.
    if (poll(&p, 1, static_cast<int>(kPatience.count())) != 1) return;
    test::Fd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The first frame is read in full before the reply: closing a TCP socket with unread input can
    // send a reset, and kClose would then look like kReset to the client. A client that leaves
    // inside the length gives fewer than 4 bytes, and no payload is read.
    std::string length = test::readExactly(conn.get(), 4);
    if (length.size() == 4) {
      test::readExactly(conn.get(), readFrameLength(reinterpret_cast<const unsigned char*>(length.data())));
    }
    test::writeAll(conn.get(), reply);
    if (then == Then::kReset) {
      // Linger switched on with a time of 0 makes the close send a reset instead of an orderly
      // end. The close itself happens when conn goes out of scope.
      linger hard{1, 0};
      setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (then == Then::kHold) {
      test::readToEnd(conn.get());
    } else if (then == Then::kKeepOpen) {
      test::readToEnd(conn.get());
      release_.get_future().wait_for(kPatience);
    }
  }

  test::Fd listen_;
  uint16_t port_ = 0;
  std::promise<void> release_;
  std::once_flag released_;
  std::thread thread_;
};

std::string welcomeFrame() { return test::build::frame(test::exampleWelcome().SerializeAsString()); }

// Every way the connection can end during the login.
TEST(ClientEnding, EachBrokenAnswerToTheLoginHasItsReason) {
  struct Case {
    std::string name;
    std::string reply;
    StandIn::Then then;
    EndReason reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"closed without an answer", "", StandIn::Then::kClose, EndReason::kServerClosed,
       "the server closed the connection"},
      {"closed inside a length", test::fromHex("00 00"), StandIn::Then::kClose, EndReason::kTruncated,
       "the connection ended inside a frame"},
      {"closed inside a payload", welcomeFrame().substr(0, 9), StandIn::Then::kClose, EndReason::kTruncated,
       "the connection ended inside a frame"},
      {"reset", "", StandIn::Then::kReset, EndReason::kReadError,
       "reading from the server: connection reset by peer"},
      {"a frame over the limit", test::fromHex("10 00 00 01"), StandIn::Then::kHold, EndReason::kTooLarge,
       "the server sent a frame of 268435457 bytes, over this client's limit of 268435456"},
      {"not a ServerMessage", test::build::frame("\xff"), StandIn::Then::kHold, EndReason::kMalformed,
       "the server sent a frame that is not a ServerMessage"},
      {"no answer in time", "", StandIn::Then::kHold, EndReason::kTimedOut,
       "the server did not answer the login within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so it is destroyed after it. A kHold thread ends when the
    // client's side closes, and release() does not wake it; in the other order the join could wait
    // forever.
    StandIn standIn(c.reply, c.then);
    auto client = Client::connect("127.0.0.1", standIn.port(), {.replyTimeout = 300ms});
    ASSERT_TRUE(client.ok()) << client.message();
    auto login = (*client)->logIn("ann", "pw");
    EXPECT_FALSE(login.ok());
    EXPECT_FALSE(login.refused());
    // The code is the same for all the cases, the timeout included; what tells them apart is the
    // ending's reason.
    EXPECT_EQ(login.code(), StatusCode::kClosed);
    auto ending = (*client)->ending();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->reason, c.reason) << endReasonName(ending->reason);
    EXPECT_EQ(ending->text, c.text);
  }
}

// A server that does not close the connection after the DISCONNECT may not
// have taken the leave: disconnect() says so, and closes all the same.
TEST(ClientEnding, DisconnectSaysWhenTheServerDidNotClose) {
  // Run both ways because the stream has one reader at a time: the receiver thread where there is
  // one, otherwise no thread is reading when disconnect() is called.
  for (bool receiving : {false, true}) {
    SCOPED_TRACE(receiving ? "receiving" : "polling");
    Inbox inbox;
    StandIn standIn(welcomeFrame(), StandIn::Then::kKeepOpen);
    auto client = Client::connect("127.0.0.1", standIn.port(), {.replyTimeout = 300ms});
    ASSERT_TRUE(client.ok()) << client.message();
    ASSERT_TRUE((*client)->logIn("ann", "pw").ok());
    if (receiving) {
      ASSERT_TRUE((*client)->startReceiving(inbox.onSnapshot(), inbox.onEnd()).ok());
    }
    auto left = (*client)->disconnect();
    // The returned status and the ending answer different questions: the status says that the
    // server's close was not seen in time, the ending that this client chose to leave.
    EXPECT_EQ(left.code(), StatusCode::kTimedOut);
    EXPECT_EQ(left.message(), "the server did not close the connection within 300 ms");
    ASSERT_TRUE((*client)->ending());
    EXPECT_EQ((*client)->ending()->reason, EndReason::kLeft);
    EXPECT_EQ((*client)->move(1, 1).code(), StatusCode::kClosed);
  }
}

// Server frames may be far larger than a client's: a snapshot of 2 MiB is
// an ordinary one, and snapshots that overtake the welcome are not lost.
TEST(ClientEnding, SnapshotsLargerThanAClientFrameAndBeforeTheWelcomeArrive) {
  actions::ServerMessage early;
  early.set_current_tick(41);
  auto* p = early.add_players();
  p->set_player_id(7);
  p->set_username(std::string(2 << 20, 'n'));
  auto* line = early.add_chat_messages();
  line->set_content("hello");
  line->set_timestamp(5);
  actions::ServerMessage later;
  later.set_current_tick(42);
  StandIn standIn(test::build::frame(early.SerializeAsString()) + welcomeFrame() +
                      test::build::frame(later.SerializeAsString()),
                  StandIn::Then::kClose);
  auto client = Client::connect("127.0.0.1", standIn.port());
  ASSERT_TRUE(client.ok());
  auto welcome = (*client)->logIn("ann", "pw");
  ASSERT_TRUE(welcome.ok()) << welcome.message();
  EXPECT_EQ(welcome->playerID, 7);
  EXPECT_EQ(std::pair(welcome->x, welcome->y), std::pair(3, 4));

  auto first = (*client)->nextSnapshot(kPatience);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->tick, 41);
  EXPECT_EQ(first->players.at(0).name.size(), size_t{2} << 20);
  EXPECT_EQ(first->chat.at(0).content, "hello");
  EXPECT_EQ((*client)->readMark(), 5);
  auto second = (*client)->nextSnapshot(kPatience);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->tick, 42);
  EXPECT_EQ((*client)->nextSnapshot(kPatience).code(), StatusCode::kClosed);
  EXPECT_EQ((*client)->ending()->reason, EndReason::kServerClosed);
}

}  // namespace
}  // namespace fernwick::client
