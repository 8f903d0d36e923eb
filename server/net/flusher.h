// The flusher finishes frames that a slow client could not take at once. One
// thread waits (epoll) for such sockets to become writable and writes the
// rest; a frame not finished by its connection's deadline has failed. watch()
// is safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace fernwick {

class Connection;

class Flusher {
 public:
  Flusher();
  ~Flusher();  // stops the thread; unfinished frames are dropped
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Starts waiting for conn to become writable; it has an unfinished frame.
  void watch(std::shared_ptr<Connection> conn);

 private:
  void run();
  void checkDeadlines();

  const int epollFd_;
  const int wakeFd_;  // eventfd that ends run()
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards watched_
  std::unordered_map<int, std::shared_ptr<Connection>> watched_;

  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace fernwick
