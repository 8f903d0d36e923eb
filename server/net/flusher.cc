#include "server/net/flusher.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "server/net/connection.h"

namespace fernwick {
namespace {

// How often unfinished frames are checked against their deadlines.
constexpr int kDeadlineCheckMillis = 10;

void armWritable(int epollFd, int fd, bool add) {
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.fd = fd;
  epoll_ctl(epollFd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

}  // namespace

Flusher::Flusher()
    : epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] {
        pthread_setname_np(pthread_self(), "fw-flush");
        run();
      }) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

Flusher::~Flusher() {
  stopping_.store(true);
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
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
    conn->failPending(Status::Error(StatusCode::kClosed, "server stopping"));
  }
  ::close(wakeFd_);
  ::close(epollFd_);
}

void Flusher::watch(std::shared_ptr<Connection> conn) {
  MutexLock lock(mu_);
  int fd = conn->fd();
  auto [it, inserted] = watched_.try_emplace(fd, std::move(conn));
  armWritable(epollFd_, fd, inserted);
}

void Flusher::run() {
  std::vector<epoll_event> events(256);
  while (!stopping_.load()) {
    int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), kDeadlineCheckMillis);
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
      MutexLock lock(mu_);
      // A new unfinished frame may have started since; keep watching then.
      if (done && !conn->hasPendingFrame()) {
        watched_.erase(fd);
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
      } else {
        armWritable(epollFd_, fd, false);
      }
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
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->first, nullptr);
        late.push_back(std::move(it->second));
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : late) conn->failPending(Status::Error(StatusCode::kTimedOut, "write: deadline exceeded"));
}

}  // namespace fernwick
