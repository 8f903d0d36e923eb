// A fixed set of threads that runs one parallel loop at a time, for the
// tick's sending. run() is called by one thread at a time (the tick's) and
// takes part in the work itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"

namespace fernwick {

class SenderPool {
 public:
  using Job = std::function<void(size_t index, size_t worker)>;

  // threads: how many run the loop, the caller included (at least 1).
  explicit SenderPool(size_t threads);
  ~SenderPool();
  SenderPool(const SenderPool&) = delete;
  SenderPool& operator=(const SenderPool&) = delete;

  size_t size() const { return workers_.size() + 1; }
  // Why fewer threads than asked for run the loop (the system would make no
  // more), or ok.
  const Status& status() const { return status_; }

  // Calls fn(index, worker) for every index in [0, count), spread over the
  // threads; worker is in [0, size()). Returns when all calls have returned.
  // fn runs with no lock of the pool held.
  void run(size_t count, const Job& fn) EXCLUDES(mu_);

 private:
  void work(size_t worker) EXCLUDES(mu_);
  // Takes indices from next_ until none is left.
  void drain(const Job& job, size_t count, size_t worker);

  Mutex mu_;
  CondVar wake_;
  CondVar done_;
  const Job* job_ GUARDED_BY(mu_) = nullptr;
  size_t count_ GUARDED_BY(mu_) = 0;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  size_t busy_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;

  std::atomic<size_t> next_{0};
  std::vector<std::thread> workers_;  // constant once the constructor returns
  Status status_;                     // constant once the constructor returns
};

}  // namespace fernwick
