// An in-process server for end-to-end tests: a free port, its store in a
// temporary directory, a short tick or ticks driven by the test, clocks the
// test can set, and the log and standard-output lines captured for waiting
// on. Used from the test's thread; the lines may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "server/server.h"
#include "testing/captured_log.h"
#include "testing/library_client.h"
#include "testing/temp_dir.h"
#include "testing/test_client.h"

namespace fernwick::test {

struct ServerOptions {
  // The tick period; zero: no ticks of their own, the test calls tickNow().
  std::chrono::nanoseconds tick{50'000'000};
  // The wall clock is wall (settable) instead of the system's.
  bool fakeWall = false;
  // With fakeWall: every read on the tick loop's thread first moves wall on
  // by one tick length, so consecutive ticks carry consecutive numbers (as
  // long as no chat line is made on that thread).
  bool wallCountsTicks = false;
  // The limiter's monotonic clock is monotonic (settable).
  bool fakeMonotonic = false;
  size_t senderThreads = 2;
  std::chrono::nanoseconds handshakeDeadline = kHandshakeDeadline;
  uint32_t maxAuthFrame = kMaxAuthFrame;
  std::chrono::nanoseconds frameDeadline = kFrameDeadline;
  // Client connections open at once; 0: from the open-file limit.
  size_t maxConnections = 0;
  // Connections not logged in limited per address and to a share of the
  // cap; false: by the cap alone.
  bool limitPreLogin = true;
  // Logins to one account a second.
  int64_t accountLogins = kMaxLoginsPerAccount;
  // A web listener on 127.0.0.1 (any free port) serving webRoot, or, when
  // that is empty, an empty directory of the server's own.
  bool web = false;
  std::string webRoot = {};
};

// Ticks only when the test calls tickNow(), optionally on the fake wall clock.
inline ServerOptions manualTicks(bool fakeWall = false) {
  ServerOptions o;
  o.tick = std::chrono::nanoseconds(0);
  o.fakeWall = fakeWall;
  return o;
}

class TestServer {
 public:
  // Starts the server and its tick loop; fails the test if it cannot.
  explicit TestServer(ServerOptions options = {});
  // Stops the tick loop, then the server (which ends every session).
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() { return server_->port(); }
  uint16_t webPort() { return server_->webPort(); }
  Server& server() { return *server_; }
  ServerContext& ctx() { return server_->context(); }

  // One tick, on the calling thread (only with options.tick zero).
  void tickNow() { server_->tick().processActions(); }

  std::unique_ptr<TestClient> connect(const ClientOptions& options = {});
  std::unique_ptr<TestClient> connect(const std::string& source) { return connect(ClientOptions{source, 0}); }

  struct Joined {
    std::unique_ptr<TestClient> client;
    int32_t id = 0;
  };
  // Registers name (password passwordFor(name)) from a source address of its
  // own and checks the welcome; client is null when that failed.
  Joined join(const std::string& name, ClientOptions options = {});
  // Logs in to an existing account from the default source.
  Joined logIn(const std::string& name, ClientOptions options = {});
  static std::string passwordFor(const std::string& name) { return "pw:" + name; }
  // A source address no other client of this server has used.
  std::string freshSource();

  // Clients of the client library, as a game uses the server; null, with
  // the test failed, when there is no connection or no welcome.
  std::unique_ptr<client::Client> connectClient(client::Options options = {});
  // Registers name (password passwordFor(name)) from a source address of
  // its own, unless options name one.
  std::unique_ptr<client::Client> joinClient(const std::string& name, client::Options options = {});
  std::unique_ptr<client::Client> logInClient(const std::string& name, client::Options options = {});
  // With ticks driven by the test: ticks until every move and chat line c
  // sent has shown in a snapshot c read (a tick may come before c's session
  // has read them), and returns that snapshot; the chat lines of every
  // snapshot read on the way are appended to chat when given.
  std::optional<client::Snapshot> tickUntilApplied(client::Client& c,
                                                   std::vector<client::ChatLine>* chat = nullptr);

  // Stored position of a player, through the store.
  db::Position stored(int64_t id);
  // What the tick wrote to standard output (the start-up line left out).
  std::vector<std::string> stdoutLines() const;
  // Chat lines' contents in the log, oldest first.
  std::vector<std::string> chatLog();

  // Sends a frame that does not decode and waits for the session to log it:
  // every frame sent before it has been read and queued. Frames sent before
  // that fail to decode themselves must have been logged already.
  void sync(TestClient& client, int32_t id);

  CapturedLines log{false};
  CapturedLines out{false};
  std::atomic<int64_t> wall{1'700'000'000'000'000'000};
  std::atomic<int64_t> monotonic{1'000'000'000'000};

 private:
  // Ends the tick loop (which saves everyone online) and waits for it.
  void stopTickLoop();
  Joined admit(const actions::Action& first, ClientOptions options);
  std::unique_ptr<client::Client> enterClient(bool registering, const std::string& name,
                                              client::Options options);

  const ServerOptions options_;
  TempDir dir_;
  std::string dbPath_;
  std::unique_ptr<Server> server_;
  std::thread tickThread_;
  std::atomic<std::thread::id> tickThreadID_{};
  int nextSource_ = 0;
  size_t startLines_ = 0;  // standard-output lines of the start
};

}  // namespace fernwick::test
