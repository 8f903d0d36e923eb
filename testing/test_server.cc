/*
 * Runs a real server inside the test process, with its tick loop on a thread of its own, and gives
 * tests ways to connect, join and observe. Raw clients go through admit() and library clients
 * through enterClient(), both of which fail the test unless a welcome comes. What the server
 * writes goes to log and out, and those captured lines are what sync() and stdoutLines() work
 * from. The loop thread must be joined before the server is destroyed, which the destructor sees
 * to.
 */
#include "testing/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace fernwick::test {

// dir_ is declared before dbPath_, so the directory exists when the path is made from it.
TestServer::TestServer(ServerOptions options) : options_(options), dbPath_(dir_.file("fernwick.db")) {
  ServerConfig config;
  config.dbPath = dbPath_;
  // The system picks a free port, so servers in tests running side by side do not collide; port()
  // tells which.
  config.port = 0;
  // With ticks driven by the test the loop still runs, idle, so that a stop
  // goes through its ordinary end.
  config.tickPeriod = options.tick.count() > 0 ? options.tick : std::chrono::hours(24);
  config.senderThreads = options.senderThreads;
  config.handshakeDeadline = options.handshakeDeadline;
  config.maxAuthFrame = options.maxAuthFrame;
  config.frameDeadline = options.frameDeadline;
  config.maxConnections = options.maxConnections;
  config.limitPreLogin = options.limitPreLogin;
  config.accountLogins = options.accountLogins;
  if (options.web) {
    config.web = "127.0.0.1:0";
    config.webRoot = options.webRoot.empty() ? dir_.path() : options.webRoot;
  }
  config.log = &log.writer();
  config.out = &out.writer();
  if (options.fakeWall) {
    // Runs long after the constructor has returned, so it reads the member options_ and not the
    // parameter.
    config.wallClock = [this] {
      if (options_.wallCountsTicks && std::this_thread::get_id() == tickThreadID_.load()) {
        // fetch_add returns the value before the addition, so the length is added again to return
        // the new time. Ticks made by tickNow() run on the test's thread and do not move the
        // clock.
        return wall.fetch_add(kNanosPerTick) + kNanosPerTick;
      }
      return wall.load();
    };
  }
  if (options.fakeMonotonic) config.monotonicClock = [this] { return monotonic.load(); };
  server_ = std::make_unique<Server>(std::move(config));
  auto started = server_->start();
  if (!started.ok()) {
    ADD_FAILURE() << "server did not start: " << started.message();
    return;
  }
  // Counted after the start and before the loop thread exists, so no line written by a tick can be
  // taken for a start-up line.
  startLines_ = out.all().size();
  tickThread_ = std::thread([this] {
    // Set before the loop begins, so its very first clock read is already recognised as the tick
    // thread's.
    tickThreadID_ = std::this_thread::get_id();
    // How the shutdown save went is in the captured log.
    (void)server_->runTickLoop();
  });
}

TestServer::~TestServer() {
  stopTickLoop();
  server_.reset();
}

// The stop has to come before the join, or the join would wait for a loop nobody ended. The thread
// is not joinable when the start failed, as it was never made.
void TestServer::stopTickLoop() {
  server_->stop();
  if (tickThread_.joinable()) tickThread_.join();
}

std::unique_ptr<TestClient> TestServer::connect(const ClientOptions& options) {
  return TestClient::connect("127.0.0.1", port(), options);
}

std::string TestServer::freshSource() {
  int n = ++nextSource_;
  return fmt::format("127.0.{}.{}", 100 + n / 250, 1 + n % 250);
}

TestServer::Joined TestServer::admit(const actions::Action& first, ClientOptions options) {
  Joined joined;
  auto client = connect(options);
  if (!client) return joined;
  auto welcome = client->authenticate(first);
  if (!welcome || !welcome->auth_success()) {
    ADD_FAILURE() << "no welcome for " << first.username() << ": "
                  << (welcome ? welcome->error_message() : "no reply");
    // Returns with client null and id 0; the local client goes out of scope and closes its
    // connection.
    return joined;
  }
  joined.id = welcome->player_id();
  joined.client = std::move(client);
  return joined;
}

TestServer::Joined TestServer::join(const std::string& name, ClientOptions options) {
  // Limits counted per address then see each joining player apart. A test of those limits names a
  // source itself.
  if (options.source.empty()) options.source = freshSource();
  return admit(build::registration(name, passwordFor(name)), options);
}

TestServer::Joined TestServer::logIn(const std::string& name, ClientOptions options) {
  return admit(build::login(name, passwordFor(name)), options);
}

std::unique_ptr<client::Client> TestServer::connectClient(client::Options options) {
  auto c = client::Client::connect("127.0.0.1", port(), std::move(options));
  if (!c.ok()) {
    ADD_FAILURE() << "connect: " << c.message();
    return nullptr;
  }
  return std::move(c).value();
}

std::unique_ptr<client::Client> TestServer::enterClient(bool registering, const std::string& name,
                                                        client::Options options) {
  auto c = connectClient(std::move(options));
  if (!c) return nullptr;
  auto welcome =
      registering ? c->registerAccount(name, passwordFor(name)) : c->logIn(name, passwordFor(name));
  if (!welcome.ok()) {
    ADD_FAILURE() << "no welcome for " << name << ": " << welcome.message();
    return nullptr;
  }
  return c;
}

std::unique_ptr<client::Client> TestServer::joinClient(const std::string& name, client::Options options) {
  if (options.bindAddress.empty()) options.bindAddress = freshSource();
  return enterClient(true, name, std::move(options));
}

std::unique_ptr<client::Client> TestServer::logInClient(const std::string& name, client::Options options) {
  return enterClient(false, name, std::move(options));
}

std::optional<client::Snapshot> TestServer::tickUntilApplied(client::Client& c,
                                                             std::vector<client::ChatLine>* chat) {
  std::optional<client::Snapshot> shown;
  bool done = eventually([&] {
    // The tick comes first: with ticks driven by the test, no snapshot would arrive without it.
    tickNow();
    auto snap = nextSnapshot(c);
    // Ends the polling with shown still empty, so the caller gets nothing and the failure below is
    // not reported on top.
    if (!snap) return true;  // the test has failed already
    if (chat) chat->insert(chat->end(), snap->chat.begin(), snap->chat.end());
    if (c.applied()) shown = std::move(snap);
    return shown.has_value();
  });
  if (!done) ADD_FAILURE() << "what the client sent never showed";
  return shown;
}

db::Position TestServer::stored(int64_t id) {
  auto loaded = ctx().store.LoadPlayerState(id);
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  return loaded.value();
}

std::vector<std::string> TestServer::stdoutLines() const {
  auto lines = out.all();
  // With 1 start-up line among 4, the last 3 remain. The min keeps the erase within the vector.
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(startLines_, lines.size())));
  return lines;
}

std::vector<std::string> TestServer::chatLog() {
  return ctx().chat.read([](const ChatHistory& history) {
    std::vector<std::string> contents;
    for (const auto& line : history) contents.push_back(line->message.content());
    return contents;
  });
}

void TestServer::sync(TestClient& client, int32_t id) {
  // The colon after the id keeps player 1 from matching lines about player 12.
  std::string prefix = fmt::format("Failed to unmarshal action batch for player {}: ", id);
  // Counted before sending, so markers from earlier calls do not satisfy the wait: with 2 such
  // lines already logged, it waits for the third.
  size_t before = log.countStartingWith(prefix);
  // The byte 0xff starts a varint that has no next byte, so it cannot be decoded. A failed ASSERT
  // leaves only this function; the calling test goes on.
  ASSERT_TRUE(client.sendFrame("\xff"));
  ASSERT_TRUE(log.waitForPrefix(prefix, before + 1)) << "the session did not read up to the marker";
}

}  // namespace fernwick::test
