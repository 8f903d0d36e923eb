/*
 * Splits a loop between the calling thread and workers that claim runs of indices from a shared
 * counter. run() publishes the job under mu_ with a new generation_. Workers drain it, then count
 * down busy_, which run() awaits.
 */
#include "server/game/sender_pool.h"

#include <algorithm>

#include "server/net/start_thread.h"

namespace fernwick {
namespace {
// Indices are handed out in small runs to keep the shared counter cool.
constexpr size_t kChunk = 8;
}  // namespace

SenderPool::SenderPool(size_t threads) {
  // The caller is worker 0, so 4 threads start workers 1 to 3.
  for (size_t i = 1; i < std::max<size_t>(threads, 1); ++i) {
    auto started = startThread("fw-send", [this, i] { work(i); });
    if (!started.ok()) {
      status_ = started.status();
      break;
    }
    workers_.push_back(std::move(started).value());
  }
}

SenderPool::~SenderPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
  for (auto& t : workers_) t.join();
}

void SenderPool::drain(const Job& job, size_t count, size_t worker) {
  for (;;) {
    size_t begin = next_.fetch_add(kChunk, std::memory_order_relaxed);
    if (begin >= count) return;
    // With count 9, the claims are 0 to 7, then 8 alone.
    size_t end = std::min(begin + kChunk, count);
    for (size_t i = begin; i < end; ++i) job(i, worker);
  }
}

void SenderPool::run(size_t count, const Job& fn) {
  if (count == 0) return;
  {
    MutexLock lock(mu_);
    job_ = &fn;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    // Includes workers that will find no index left: none may still use fn once run() returns.
    busy_ = workers_.size();
    ++generation_;
  }
  wake_.notifyAll();
  drain(fn, count, 0);
  MutexLock lock(mu_);
  while (busy_ != 0) done_.wait(lock);
  job_ = nullptr;
}

void SenderPool::work(size_t worker) {
  uint64_t seen = 0;
  for (;;) {
    const Job* job;
    size_t count;
    {
      MutexLock lock(mu_);
      while (!stopping_ && generation_ == seen) wake_.wait(lock);
      if (stopping_) return;
      // Remembered so a worker neither repeats this run nor depends on catching the wake-up.
      seen = generation_;
      job = job_;
      count = count_;
    }
    drain(*job, count, worker);
    MutexLock lock(mu_);
    if (--busy_ == 0) done_.notifyOne();
  }
}

}  // namespace fernwick
