// The server process: start-up, the accept loops (the game port's and, with
// a web address, the web listener's), the periodic duties (on the
// scheduler), the tick loop and the save at stop. The binary fills
// ServerConfig from its flags, whose defaults are the fixed values; tests
// pass a free port, a temp directory, a short tick and fake clocks.
//
// start() and runTickLoop() belong to one thread (the main thread); stop() is
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/status.h"
#include "db/player_store.h"
#include "server/game/address_limiter.h"
#include "server/game/chat_log.h"
#include "server/game/coalesced_log.h"
#include "server/game/context.h"
#include "server/game/registry.h"
#include "server/game/tick.h"
#include "server/limits.h"
#include "server/net/connection_limit.h"
#include "server/net/flusher.h"
#include "server/net/frame_sender.h"
#include "server/net/listener.h"
#include "server/net/pre_login_gate.h"
#include "server/observe/status_pages.h"
#include "server/scheduler.h"
#include "server/session_threads.h"
#include "server/web/web_server.h"

namespace fernwick {

class RefusalLog;

struct ServerConfig {
  std::string dbPath = kDatabaseFile;
  uint16_t port = kListenPort;  // 0: any free port (tests)
  // The web listener: "ADDR:PORT" (ADDR an IPv4 address, [IPv6] or a name;
  // PORT 0 for any free one); empty: none.
  std::string web;
  // The directory of the static files the web listener serves.
  std::string webRoot;
  std::chrono::nanoseconds tickPeriod = kTickPeriod;
  std::chrono::nanoseconds cleanupPeriod = kCleanupPeriod;
  WallClock wallClock = wallNowNanos;
  MonotonicClock monotonicClock = monotonicNowNanos;
  size_t senderThreads = 0;  // 0: min(8, cores)
  std::chrono::nanoseconds shutdownSaveRetry = kShutdownSaveRetry;
  // The first frame of a connection must arrive whole within this time.
  std::chrono::nanoseconds handshakeDeadline = kHandshakeDeadline;
  // The largest first frame, and the time a logged-in client's frame has to
  // arrive whole once begun.
  uint32_t maxAuthFrame = kMaxAuthFrame;
  std::chrono::nanoseconds frameDeadline = kFrameDeadline;
  // Client connections open at once. 0, or more than the open-file limit
  // allows: that limit less kDescriptorReserve.
  size_t maxConnections = 0;
  // Connections not logged in are limited per address and to a share of the
  // cap; false: by the cap alone (tests of the cap).
  bool limitPreLogin = true;
  // Logins to one account allowed in a window of kAccountLoginWindowNanos.
  int64_t accountLogins = kMaxLoginsPerAccount;
  // Where the log and the standard-output lines go; null: stderr and stdout.
  LineWriter* log = nullptr;
  LineWriter* out = nullptr;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // Stops everything that runs and waits for every session to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the store, then the listener and, with config.web, the web
  // listener and its web root; prints the start-up lines and starts the
  // clean-up and accept loops. On failure the log line is written and the
  // error returned; nothing is left running.
  Status start();
  // The tick loop, on a fixed rhythm whose missed firings are dropped, until
  // stop(). Then saves the position of every player online in one go, tries
  // every save that failed again for up to shutdownSaveRetry, logs the
  // outcome, sends each WebSocket client a close frame where that needs no
  // wait, and gives the buffered output up to LineWriter::kFlushTimeout to
  // leave. An error when positions are still not saved.
  Status runTickLoop() EXCLUDES(stopMu_);
  void stop() EXCLUDES(stopMu_);
  // The last call before the process exits without destroying the Server:
  // the store's writer ends the transaction it is in and stops, within
  // kStoreWriterStopDeadline, so that the file is left with no transaction
  // open; saves of sessions still ending fail from then on. False, with a
  // log line, when it did not end in time.
  bool stopStoreWriter();

  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  // The web listener's port; 0 without one.
  uint16_t webPort() const { return webListener_ ? webListener_->port() : 0; }
  ServerContext& context() { return *ctx_; }
  Tick& tick() { return *tick_; }
  Metrics& metrics() { return metrics_; }
  size_t sessionsRunning() EXCLUDES(sessionsMu_);
  const ConnectionLimit& connections() const { return connections_; }
  const PreLoginGate& preLogin() const { return preLogin_; }

 private:
  // The code routes of the web listener: exact paths to their pages.
  WebRoutes webRoutes();
  // Opens the web listener and its web root (config_.web is set).
  Status startWeb();
  // Tells every WebSocket client that the server goes away, where that
  // needs no waiting.
  void sayGoodbyeToWebClients() EXCLUDES(sessionsMu_);
  // Accepts on listener until stop(); web: its connections are HTTP first.
  void acceptLoop(Listener& listener, RefusalLog& refusals, bool web);
  // Waits until stop() or the deadline, whichever comes first; true once
  // stopped.
  bool waitForStop(MutexLock& lock, std::chrono::steady_clock::time_point deadline) REQUIRES(stopMu_);
  void startSession(Listener::Accepted accepted, ConnectionLimit::Slot slot, PreLoginGate::Place place,
                    bool web) EXCLUDES(sessionsMu_);
  Status saveEveryone();
  void endSessions() EXCLUDES(sessionsMu_);

  const ServerConfig config_;
  std::string label_;  // ":6969"
  std::unique_ptr<LineWriter> ownLog_, ownOut_;
  LineWriter& log_;
  LineWriter& out_;

  ConnectionLimit connections_;
  PreLoginGate preLogin_;
  Metrics metrics_;
  StatusPages statusPages_{metrics_};
  Registry registry_;
  ChatLog chat_;
  RegistrationLimiter limiter_;
  LoginLimiter loginLimiter_;
  CoalescedLog preLoginLog_;
  AccountLoginLimiter accountLimiter_;
  std::unique_ptr<db::PlayerStore> store_;
  std::unique_ptr<Flusher> flusher_;
  std::unique_ptr<FrameSender> frameSender_;
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<Tick> tick_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Listener> webListener_;
  std::unique_ptr<WebServer> web_;
  std::string webLabel_;  // the web address as given, its port as bound

  Mutex stopMu_;
  CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;

  // The periodic duties: the limiters' clean-up, the refusal counts.
  Scheduler cron_;
  // Connections refused at the cap, per listener.
  std::unique_ptr<RefusalLog> refusals_, webRefusals_;
  // Connections refused for want of a place before login, on either port.
  std::unique_ptr<RefusalLog> addressRefusals_, shareRefusals_;
  std::thread acceptThread_;
  std::thread webAcceptThread_;

  // The threads the sessions run on; they outlive each session for a while.
  std::unique_ptr<SessionThreads> sessionThreads_;
  // Every session's connection, so that a stop can wake the readers.
  Mutex sessionsMu_;
  CondVar sessionsDone_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> sessions_ GUARDED_BY(sessionsMu_);
};

}  // namespace fernwick
