// The flusher finishes frames that a slow client could not take at once. One
// thread waits (epoll) for such sockets to become writable and writes the
// rest; a frame not finished by its connection's deadline has failed. watch()
// is safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/mutex.h"
#include "common/status.h"
#include "server/net/connection.h"

namespace fernwick {

class Flusher {
 public:
  Flusher();
  // Stops the thread; each frame still unfinished fails (kClosed): its
  // connection is closed, its failure handler runs, and whoever waits on it
  // wakes.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Why the flusher cannot work (the system gave it no epoll set, eventfd
  // or thread), or ok. One that cannot work fails every frame it is given.
  const Status& status() const { return status_; }

  // Starts waiting for conn to become writable; it has an unfinished frame.
  // When that cannot be, the frame fails at once.
  void watch(std::shared_ptr<Connection> conn) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  void checkDeadlines() EXCLUDES(mu_);
  // Fails every frame watched, with error.
  void failAll(const Status& error) EXCLUDES(mu_);

  const int epollFd_;
  const int wakeFd_;  // eventfd that ends run()
  Status status_;     // set by the constructor, then constant
  std::atomic<bool> stopping_{false};

  // Under it the flusher asks a connection whether its frame is finished.
  Mutex mu_ ACQUIRED_BEFORE(Connection::writeMu_);
  std::unordered_map<int, std::shared_ptr<Connection>> watched_ GUARDED_BY(mu_);

  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace fernwick
