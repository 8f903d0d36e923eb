// A fixed set of threads that runs one parallel loop at a time, for the
// tick's sending. run() is called by one thread at a time (the tick's) and
// takes part in the work itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fernwick {

class SenderPool {
 public:
  // threads: how many run the loop, the caller included (at least 1).
  explicit SenderPool(size_t threads);
  ~SenderPool();
  SenderPool(const SenderPool&) = delete;
  SenderPool& operator=(const SenderPool&) = delete;

  size_t size() const { return workers_.size() + 1; }

  // Calls fn(index, worker) for every index in [0, count), spread over the
  // threads; worker is in [0, size()). Returns when all calls have returned.
  void run(size_t count, const std::function<void(size_t index, size_t worker)>& fn);

 private:
  void work(size_t worker);
  void drain(size_t worker);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // guarded by mu_
  const std::function<void(size_t, size_t)>* job_ = nullptr;
  size_t count_ = 0;
  uint64_t generation_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;

  std::atomic<size_t> next_{0};
  std::vector<std::thread> workers_;
};

}  // namespace fernwick
