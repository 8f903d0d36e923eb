#include "server/server.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "db/store_uri.h"
#include "server/game/session.h"
#include "server/net/address_key.h"
#include "server/net/start_thread.h"
#include "server/web/web_address.h"
#include "server/wire/websocket.h"

namespace fernwick {

// Connections refused at accept, logged as a count at most once a period:
// a flood of them must not flood the log too. The first refusal after a
// quiet period is logged at once; the count of those after it when the
// period is over, by the scheduler. Safe from any thread.
class RefusalLog {
  using Clock = std::chrono::steady_clock;

 public:
  // Writes the line for count refusals, the last of them from last (the
  // address key).
  using Write = std::function<void(size_t count, const std::string& last)>;

  RefusalLog(Scheduler& cron, Write write)
      : write_(std::move(write)),
        cron_(cron),
        duty_(cron.add(Clock::time_point::max(), [this](Clock::time_point) {
          report();
          return Clock::time_point::max();
        })) {}

  void refused(std::string_view from = {}) EXCLUDES(mu_) {
    size_t count = 0;
    std::string last;
    Clock::time_point due;
    {
      MutexLock lock(mu_);
      ++count_;
      last_.assign(from);
      due = reported_ == Clock::time_point::min() ? reported_ : reported_ + kRefusalReportPeriod;
      if (Clock::now() >= due) count = takeLocked(last);
    }
    if (count) {
      write_(count, last);
    } else {
      cron_.poke(duty_, due);
    }
  }
  // Logs the count waiting to be logged, if any.
  void report() EXCLUDES(mu_) {
    size_t count;
    std::string last;
    {
      MutexLock lock(mu_);
      count = takeLocked(last);
    }
    if (count) write_(count, last);
  }

 private:
  size_t takeLocked(std::string& last) REQUIRES(mu_) {
    if (count_ == 0) return 0;
    reported_ = Clock::now();
    last = std::move(last_);
    return std::exchange(count_, 0);
  }

  const Write write_;
  Scheduler& cron_;
  const size_t duty_;
  Mutex mu_;
  size_t count_ GUARDED_BY(mu_) = 0;
  std::string last_ GUARDED_BY(mu_);
  Clock::time_point reported_ GUARDED_BY(mu_) = Clock::time_point::min();  // never yet
};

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
      preLogin_(config_.limitPreLogin ? kMaxPreLoginPerAddress : SIZE_MAX,
                config_.limitPreLogin ? preLoginShareOf(connections_.cap()) : SIZE_MAX),
      metrics_(config_.monotonicClock, config_.tickPeriod),
      registry_(log_),
      chat_(config_.wallClock),
      limiter_(config_.monotonicClock),
      loginLimiter_(config_.monotonicClock),
      preLoginLog_(log_, kPreLoginLogLinesPerSecond),
      accountLimiter_(config_.monotonicClock, config_.accountLogins),
      flusher_(std::make_unique<Flusher>()),
      sessionThreads_(
          std::make_unique<SessionThreads>(kSessionStackSize, kIdleSessionThreads, kSessionThreadIdle)) {}

Server::~Server() {
  stop();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (webAcceptThread_.joinable()) webAcceptThread_.join();
  cron_.stop();
  endSessions();
  sessionThreads_.reset();
  // No page asks the store any more: it goes with the Server.
  metrics_.watchSaves({});
  // The flusher reports failed frames to the tick: stop it first.
  flusher_.reset();
  tick_.reset();
}

Status Server::start() {
  if (db::storeValueHasPassword(config_.dbPath)) {
    log_(
        "Warning: the --db URI holds a password, which every user of this machine can read in ps; "
        "give it in PGPASSFILE, ~/.pgpass or PGPASSWORD instead");
  }
  auto opened = db::PlayerStore::InitDB(config_.dbPath, config_.wallClock);
  if (!opened.ok()) {
    log_("Failed to initialize database: {}", opened.message());
    return opened.status();
  }
  store_ = std::move(opened.value());
  // A store that cannot be written still serves logins and play, so the
  // server runs on (an operator may mean it, for a while); what it cannot
  // do is said now rather than at the first save, and /healthz says so once
  // saves have failed for a while.
  if (Status writable = store_->checkWritable(); !writable.ok()) {
    log_("Warning: the store {} is not writable ({}): saves and registrations will fail",
         db::displayStore(config_.dbPath), writable.message());
  }
  metrics_.watchSaves([store = store_.get()] { return store->saveHealth(); });

  ctx_ = std::make_unique<ServerContext>(ServerContext{log_, out_, *store_, limiter_, registry_, chat_,
                                                       *flusher_, loginLimiter_, metrics_, preLoginLog_,
                                                       accountLimiter_});
  ctx_->maxAuthFrame = config_.maxAuthFrame;
  ctx_->frameDeadline = config_.frameDeadline;
  frameSender_ = std::make_unique<FlushingSender>(*flusher_);
  tick_ = std::make_unique<Tick>(TickWorld{log_, out_, registry_, chat_, metrics_}, *frameSender_,
                                 config_.wallClock, config_.senderThreads);
  if (!flusher_->status().ok()) {
    log_("Failed to start the flusher thread: {}", flusher_->status().message());
    return flusher_->status();
  }
  if (Status senders = tick_->status(); !senders.ok()) {
    log_("Failed to start the sender threads: {}", senders.message());
    return senders;
  }

  auto listening = Listener::listen(config_.port, label_);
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

  // Every periodic duty runs on the scheduler's one thread.
  cron_.every(config_.cleanupPeriod, [this] {
    limiter_.CleanupOldAttempts();
    loginLimiter_.CleanupOldAttempts();
    accountLimiter_.CleanupOldAttempts();
  });
  cron_.every(kSessionThreadRetirePeriod,
              [this] { sessionThreads_->retireIdle(SessionThreads::Clock::now()); });
  auto atCap = [this](size_t count, const std::string&) {
    log_("Connection limit of {} reached: refused {} new connections", connections_.cap(), count);
  };
  refusals_ = std::make_unique<RefusalLog>(cron_, atCap);
  if (web_) webRefusals_ = std::make_unique<RefusalLog>(cron_, atCap);
  // The connections not logged in count across both ports: one log of each.
  addressRefusals_ = std::make_unique<RefusalLog>(cron_, [this](size_t count, const std::string& last) {
    log_(
        "Limit of {} connections not logged in per address reached: refused {} new connections, the last "
        "from {}",
        preLogin_.perAddress(), count, last);
  });
  shareRefusals_ = std::make_unique<RefusalLog>(cron_, [this](size_t count, const std::string&) {
    log_("Limit of {} connections not logged in reached: refused {} new connections", preLogin_.share(),
         count);
  });
  const size_t preLoginDuty =
      cron_.add(Scheduler::Clock::time_point::max(),
                [this](Scheduler::Clock::time_point) { return preLoginLog_.report(); });
  preLoginLog_.setWake(
      [this, preLoginDuty](Scheduler::Clock::time_point due) { cron_.poke(preLoginDuty, due); });
  if (Status started = cron_.start(); !started.ok()) {
    log_("Failed to start the scheduler thread: {}", started.message());
    return started;
  }
  auto accepting = startThread("fw-accept", [this] { acceptLoop(*listener_, *refusals_, false); });
  if (!accepting.ok()) {
    log_("Failed to start the accept thread: {}", accepting.message());
    return accepting.status();
  }
  acceptThread_ = std::move(accepting).value();
  if (web_) {
    auto webAccepting =
        startThread("fw-web-accept", [this] { acceptLoop(*webListener_, *webRefusals_, true); });
    if (!webAccepting.ok()) {
      log_("Failed to start the web accept thread: {}", webAccepting.message());
      return webAccepting.status();
    }
    webAcceptThread_ = std::move(webAccepting).value();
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
  auto listening = addresses.ok() ? Listener::listen(*addresses, config_.web)
                                  : Result<std::unique_ptr<Listener>>(addresses.status());
  if (!listening.ok()) {
    log_("Failed to listen on {}: {}", config_.web, listening.message());
    return listening.status();
  }
  auto root = WebRoot::open(config_.webRoot);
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
  preLoginLog_.flush();
  // The process may end as soon as this returns: let the last lines leave
  // first, but not wait for ever on a pipe nobody drains.
  auto deadline = std::chrono::steady_clock::now() + LineWriter::kFlushTimeout;
  log_.flush(deadline);
  out_.flush(deadline);
  return saved;
}

bool Server::stopStoreWriter() {
  if (!store_) return true;
  if (store_->stopWrites(kStoreWriterStopDeadline)) return true;
  log_(
      "Shutting down: the store's writer did not end its transaction within {} s; the next start rolls it "
      "back",
      kStoreWriterStopDeadline.count());
  log_.flush(std::chrono::steady_clock::now() + LineWriter::kFlushTimeout);
  return false;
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
  if (auto saved = store_->savePlayerStates(positions); !saved.ok()) {
    log_("Failed to save the positions of {} players online at shutdown: {}", positions.size(),
         saved.message());
  }
  // The store kept what failed, here or earlier when a player left: one more
  // chance for all of it before the process ends.
  const db::UnsavedPositions unsaved = store_->flushPendingSaves(config_.shutdownSaveRetry);
  if (unsaved.players > 0) {
    log_("Shutting down: could not save the positions of {} players: {}", unsaved.players,
         unsaved.lastError.message());
    return unsaved.lastError;
  }
  log_("Shutting down: saved the positions of {} players online", positions.size());
  return Status();
}

void Server::acceptLoop(Listener& listener, RefusalLog& refusals, bool web) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto accepted = listener.accept();
    if (accepted.ok()) {
      backoff = std::chrono::milliseconds{0};
      auto slot = connections_.tryTake();
      if (!slot) {
        // Closed at once: a session would take a thread and the descriptors
        // kept for the store.
        ::close(accepted->fd);
        metrics_.connectionRefused(Metrics::Refusal::kCap);
        refusals.refused();
        continue;
      }
      const std::string key = accepted->peer.ok() ? addressKey(accepted->peer->host) : std::string();
      PreLoginGate::Refusal why{};
      auto place = preLogin_.tryEnter(key, why);
      if (!place) {
        ::close(accepted->fd);
        if (why == PreLoginGate::Refusal::kAddress) {
          metrics_.connectionRefused(Metrics::Refusal::kAddress);
          addressRefusals_->refused(key);
        } else {
          metrics_.connectionRefused(Metrics::Refusal::kPreLogin);
          shareRefusals_->refused(key);
        }
        continue;
      }
      startSession(std::move(accepted).value(), std::move(*slot), std::move(*place), web);
      continue;
    }
    if (accepted.code() == StatusCode::kClosed) {  // woken by stop()
      refusals.report();
      addressRefusals_->report();
      shareRefusals_->report();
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

void Server::startSession(Listener::Accepted accepted, ConnectionLimit::Slot slot, PreLoginGate::Place place,
                          bool web) {
  auto conn =
      std::make_shared<Connection>(accepted.fd, std::move(accepted.peer), std::move(slot), std::move(place));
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
