#include "server/server.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "server/game/session.h"
#include "server/web/web_address.h"
#include "server/wire/websocket.h"

namespace fernwick {

Server::Server(ServerConfig config)
    : config_(std::move(config)),
      label_(":" + std::to_string(config_.port)),
      ownLog_(config_.log ? nullptr : std::make_unique<LineWriter>(STDERR_FILENO, true)),
      ownOut_(config_.out ? nullptr : std::make_unique<LineWriter>(STDOUT_FILENO, false)),
      log_(config_.log ? *config_.log : *ownLog_),
      out_(config_.out ? *config_.out : *ownOut_),
      connections_(config_.maxConnections == 0
                       ? connectionCapForThisProcess()
                       : std::min(config_.maxConnections, connectionCapForThisProcess())),
      metrics_(config_.monotonicClock, config_.tickPeriod),
      registry_(log_),
      chat_(config_.wallClock),
      limiter_(config_.monotonicClock),
      loginLimiter_(config_.monotonicClock),
      flusher_(std::make_unique<Flusher>()),
      sessionThreads_(
          std::make_unique<SessionThreads>(kSessionStackSize, kIdleSessionThreads, kSessionThreadIdle)) {}

Server::~Server() {
  stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (webAcceptThread_.joinable()) webAcceptThread_.join();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  endSessions();
  sessionThreads_.reset();
  // The flusher's failure handlers call into the tick: stop it first.
  flusher_.reset();
  tick_.reset();
}

Status Server::start() {
  auto opened = db::PlayerStore::InitDB(config_.dbPath, config_.wallClock);
  if (!opened.ok()) {
    log_("Failed to initialize database: {}", opened.message());
    return opened.status();
  }
  store_ = std::move(opened.value());
  ctx_ = std::make_unique<ServerContext>(
      ServerContext{log_, out_, *store_, limiter_, registry_, chat_, *flusher_, loginLimiter_, metrics_});
  tick_ = std::make_unique<Tick>(*ctx_, config_.wallClock, config_.senderThreads);

  auto listening = Listener::Listen(config_.port, label_);
  if (!listening.ok()) {
    log_("Failed to listen on port {}: {}", label_, listening.message());
    return listening.status();
  }
  listener_ = std::move(listening.value());
  if (!config_.web.empty()) {
    if (Status web = startWeb(); !web.ok()) return web;
  }
  out_("Server is listening on port {}", label_);
  if (web_) out_("Web client at http://{}/", webLabel_);

  cleanupThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "fw-cleanup");
    cleanupLoop();
  });
  acceptThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "fw-accept");
    acceptLoop(*listener_, false);
  });
  if (web_) {
    webAcceptThread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "fw-web-accept");
      acceptLoop(*webListener_, true);
    });
  }
  metrics_.serving();
  return {};
}

WebRoutes Server::webRoutes() {
  // Pages made from code, by exact path; the web root serves the rest.
  WebRoutes routes;
  for (auto& route : statusPages_.routes()) routes.push_back(std::move(route));
  return routes;
}

Status Server::startWeb() {
  auto address = parseWebAddress(config_.web);
  auto addresses = address.ok() ? resolveListenAddress(address->host, address->port)
                                : Result<std::vector<ListenAddress>>(address.status());
  auto listening = addresses.ok() ? Listener::Listen(*addresses, config_.web)
                                  : Result<std::unique_ptr<Listener>>(addresses.status());
  if (!listening.ok()) {
    log_("Failed to listen on {}: {}", config_.web, listening.message());
    return listening.status();
  }
  auto root = WebRoot::Open(config_.webRoot);
  if (!root.ok()) {
    log_("Failed to open the web root: {}", root.message());
    return root.status();
  }
  webListener_ = std::move(listening.value());
  address->port = webListener_->port();
  webLabel_ = address->text();
  web_ = std::make_unique<WebServer>(*ctx_, std::move(root).value(), webRoutes());
  return {};
}

void Server::stop() {
  {
    MutexLock lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notifyAll();
  if (listener_) listener_->wake();
  if (webListener_) webListener_->wake();
}

uint64_t missedFirings(std::chrono::steady_clock::duration period, std::chrono::steady_clock::time_point last,
                       std::chrono::steady_clock::time_point now) {
  if (now < last) return 0;
  return static_cast<uint64_t>((now - last) / period);
}

std::chrono::steady_clock::time_point nextFiring(std::chrono::steady_clock::time_point start,
                                                 std::chrono::steady_clock::duration period,
                                                 std::chrono::steady_clock::time_point last,
                                                 std::chrono::steady_clock::time_point now) {
  auto next = last + period;
  // Firings that fell due while the tick ran are not queued: the latest of
  // them is due at once, the others are dropped, and the rhythm that began at
  // start goes on after it.
  if (now >= next) next = start + period * ((now - start) / period);
  return next;
}

bool Server::waitForStop(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
  while (!stopping_) {
    if (!stopCv_.waitUntil(lock, deadline)) return stopping_;
  }
  return true;
}

Status Server::runTickLoop() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(config_.tickPeriod);
  const auto start = Clock::now();
  auto next = start + period;
  MutexLock lock(stopMu_);
  while (!waitForStop(lock, next)) {
    lock.unlock();
    tick_->processActions();
    lock.lock();
    const auto now = Clock::now();
    metrics_.firingsMissed(missedFirings(period, next, now));
    next = nextFiring(start, period, next, now);
  }
  lock.unlock();
  Status saved = saveEveryone();
  sayGoodbyeToWebClients();
  // The process may end as soon as this returns: let the last lines leave
  // first, but not wait for ever on a pipe nobody drains.
  auto deadline = std::chrono::steady_clock::now() + LineWriter::kFlushTimeout;
  log_.flush(deadline);
  out_.flush(deadline);
  return saved;
}

Status Server::saveEveryone() {
  auto snap = registry_.snapshotRegistry();
  std::vector<db::SavedPosition> positions;
  positions.reserve(snap.targets.size());
  for (const auto& online : snap.targets) {
    Player& player = *online.player;
    MutexLock lock(player.mutex());
    positions.push_back({online.id, player.X, player.Y});
  }
  if (auto saved = store_->SavePlayerStates(positions); !saved.ok()) {
    log_("Failed to save the positions of {} players online at shutdown: {}", positions.size(),
         saved.message());
  }
  // The store kept what failed, here or earlier when a player left: one more
  // chance for all of it before the process ends.
  const db::UnsavedPositions unsaved = store_->FlushPendingSaves(config_.shutdownSaveRetry);
  if (unsaved.players > 0) {
    log_("Shutting down: could not save the positions of {} players: {}", unsaved.players,
         unsaved.lastError.message());
    return unsaved.lastError;
  }
  log_("Shutting down: saved the positions of {} players online", positions.size());
  return Status();
}

void Server::cleanupLoop() {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(config_.cleanupPeriod);
  auto next = Clock::now() + period;
  MutexLock lock(stopMu_);
  while (!waitForStop(lock, next)) {
    lock.unlock();
    limiter_.CleanupOldAttempts();
    loginLimiter_.CleanupOldAttempts();
    lock.lock();
    next += period;
  }
}

namespace {

// Connections refused at the cap, logged as a count at most once a period:
// a flood of them must not flood the log too. Used by the accept thread alone.
class RefusalLog {
  using Clock = std::chrono::steady_clock;

 public:
  RefusalLog(LineWriter& log, size_t cap) : log_(log), cap_(cap) {}

  void refused() {
    ++count_;
    if (Clock::now() >= due()) report();
  }
  // When the count waiting to be logged is due (time_point::max() for none).
  Clock::time_point due() const {
    if (count_ == 0) return Clock::time_point::max();
    return reported_ + kRefusalReportPeriod;
  }
  void report() {
    if (count_ == 0) return;
    log_("Connection limit of {} reached: refused {} new connections", cap_, count_);
    count_ = 0;
    reported_ = Clock::now();
  }

 private:
  LineWriter& log_;
  const size_t cap_;
  size_t count_ = 0;
  Clock::time_point reported_ = Clock::time_point::min();  // never yet
};

}  // namespace

void Server::acceptLoop(Listener& listener, bool web) {
  std::chrono::milliseconds backoff{0};
  RefusalLog refusals(log_, connections_.cap());
  for (;;) {
    auto accepted = listener.accept(refusals.due());
    if (accepted.ok()) {
      backoff = std::chrono::milliseconds{0};
      if (auto slot = connections_.tryTake()) {
        startSession(std::move(accepted).value(), std::move(*slot), web);
      } else {
        // Closed at once: a session would take a thread and the descriptors
        // kept for the store.
        ::close(accepted->fd);
        refusals.refused();
      }
      continue;
    }
    if (accepted.code() == StatusCode::kTimedOut) {
      refusals.report();
      continue;
    }
    if (accepted.code() == StatusCode::kClosed) {  // woken by stop()
      refusals.report();
      return;
    }
    log_("Failed to accept connection: {}", accepted.message());
    if (accepted.code() == StatusCode::kResourceExhausted) {
      // Out of descriptors or memory: retrying at once would only spin.
      backoff = backoff.count() == 0 ? kAcceptBackoffMin : std::min(backoff * 2, kAcceptBackoffMax);
      if (!listener.sleepFor(backoff)) return;
    }
  }
}

void Server::startSession(Listener::Accepted accepted, ConnectionLimit::Slot slot, bool web) {
  auto conn = std::make_shared<Connection>(accepted.fd, std::move(accepted.peer), std::move(slot));
  // From the accept on, however slowly the session's thread gets going. On
  // the web listener it bounds the request's head and, after an upgrade to
  // WebSocket, the login too.
  conn->setReadDeadline(conn->madeAt() + config_.handshakeDeadline);
  Connection* key = conn.get();
  {
    MutexLock lock(sessionsMu_);
    sessions_.emplace(key, conn);
  }
  Status started = sessionThreads_->run([this, conn, key, web]() mutable {
    if (web) {
      web_->serve(conn);
    } else {
      handleConnection(*ctx_, conn);
    }
    conn.reset();
    MutexLock lock(sessionsMu_);
    sessions_.erase(key);
    sessionsDone_.notifyAll();
  });
  if (!started.ok()) {
    log_("Failed to start a session: {}", started.message());
    conn->close();
    MutexLock lock(sessionsMu_);
    sessions_.erase(key);
  }
}

size_t Server::sessionsRunning() {
  MutexLock lock(sessionsMu_);
  return sessions_.size();
}

void Server::sayGoodbyeToWebClients() {
  std::vector<std::shared_ptr<Connection>> clients;
  {
    MutexLock lock(sessionsMu_);
    for (auto& [key, weak] : sessions_) {
      auto conn = weak.lock();
      if (conn && conn->framing() == Framing::kWebSocket) clients.push_back(std::move(conn));
    }
  }
  const std::string goingAway = ws::closeFrame(ws::kGoingAway);
  for (const auto& conn : clients) conn->sendLast(goingAway);
}

void Server::endSessions() {
  MutexLock lock(sessionsMu_);
  for (auto& [key, weak] : sessions_) {
    if (auto conn = weak.lock()) conn->close();
  }
  while (!sessions_.empty()) sessionsDone_.wait(lock);
}

}  // namespace fernwick
