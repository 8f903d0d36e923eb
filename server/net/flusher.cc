#include "server/net/flusher.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "common/sys_error.h"
#include "server/net/connection.h"
#include "server/net/start_thread.h"

namespace fernwick {
namespace {

// How often unfinished frames are checked against their deadlines.
constexpr int kDeadlineCheckMillis = 10;

Status armWritable(int epollFd, int fd, bool add) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0)
    return sysError("epoll_ctl", errno);
  return {};
}

// Stops watching fd. A failure leaves nothing behind that matters: the
// descriptor leaves the epoll set by itself when it is closed, and an event
// for a descriptor no longer watched is passed over.
void forget(int epollFd, int fd) { (void)epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr); }

// Why an epoll set and its wake-up cannot be made, if they cannot.
Status setUp(int epollFd, int wakeFd) {
  if (epollFd < 0) return sysError("epoll_create1", errno);
  if (wakeFd < 0) return sysError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) return sysError("epoll_ctl", errno);
  return {};
}

}  // namespace

Flusher::Flusher()
    : epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      status_(setUp(epollFd_, wakeFd_)) {
  if (!status_.ok()) return;
  auto started = startThread("fw-flush", [this] { run(); });
  if (started.ok()) {
    thread_ = std::move(started).value();
  } else {
    status_ = started.status();
  }
}

Flusher::~Flusher() {
  stopping_.store(true);
  // Fails only when the counter is full, and then the thread is woken anyway.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Wake anyone waiting on a frame that will never be finished now.
  std::unordered_map<int, std::shared_ptr<Connection>> left;
  {
    MutexLock lock(mu_);
    left.swap(watched_);
  }
  // Closed first: a frame dropped by the stop is no failed write of the
  // connection's own.
  for (auto& [fd, conn] : left) {
    conn->close();
    conn->failPending(Status::error(StatusCode::kClosed, "server stopping"));
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

void Flusher::watch(std::shared_ptr<Connection> conn) {
  Status armed = status_;
  {
    MutexLock lock(mu_);
    int fd = conn->fd();
    auto [it, inserted] = watched_.try_emplace(fd, conn);
    if (armed.ok()) armed = armWritable(epollFd_, fd, inserted);
    if (armed.ok()) return;
    watched_.erase(it);
    forget(epollFd_, fd);
  }
  // Never finished now: it fails at once rather than at its deadline.
  conn->failPending(armed);
}

void Flusher::run() {
  std::vector<epoll_event> events(256);
  while (status_.ok() && !stopping_.load()) {
    int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), kDeadlineCheckMillis);
    if (n < 0 && errno != EINTR) {
      // Nothing can be finished: what is watched fails now, not at its deadline.
      failAll(sysError("epoll_wait", errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineCheckMillis));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) continue;
      std::shared_ptr<Connection> conn;
      {
        MutexLock lock(mu_);
        auto it = watched_.find(fd);
        if (it == watched_.end()) continue;
        conn = it->second;
      }
      bool done = conn->continuePending();
      Status armed;
      {
        MutexLock lock(mu_);
        // A new unfinished frame may have started since; keep watching then.
        if (done && !conn->hasPendingFrame()) {
          watched_.erase(fd);
          forget(epollFd_, fd);
          continue;
        }
        armed = armWritable(epollFd_, fd, false);
        if (!armed.ok()) {
          watched_.erase(fd);
          forget(epollFd_, fd);
        }
      }
      if (!armed.ok()) conn->failPending(armed);
    }
    checkDeadlines();
  }
}

void Flusher::checkDeadlines() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Connection>> late;
  {
    MutexLock lock(mu_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->second->pendingDeadline() <= now) {
        forget(epollFd_, it->first);
        late.push_back(std::move(it->second));
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : late) conn->failPending(Status::error(StatusCode::kTimedOut, "write: deadline exceeded"));
}

void Flusher::failAll(const Status& error) {
  std::unordered_map<int, std::shared_ptr<Connection>> failing;
  {
    MutexLock lock(mu_);
    failing.swap(watched_);
    for (const auto& [fd, conn] : failing) forget(epollFd_, fd);
  }
  for (auto& [fd, conn] : failing) conn->failPending(error);
}

}  // namespace fernwick
