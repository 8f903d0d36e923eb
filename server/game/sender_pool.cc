#include "server/game/sender_pool.h"

#include <pthread.h>

#include <algorithm>

namespace fernwick {
namespace {
// Indices are handed out in small runs to keep the shared counter cool.
constexpr size_t kChunk = 8;
}  // namespace

SenderPool::SenderPool(size_t threads) {
  for (size_t i = 1; i < std::max<size_t>(threads, 1); ++i) workers_.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), "fw-send");
      work(i);
    });
}

SenderPool::~SenderPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void SenderPool::drain(size_t worker) {
  for (;;) {
    size_t begin = next_.fetch_add(kChunk, std::memory_order_relaxed);
    if (begin >= count_) return;
    size_t end = std::min(begin + kChunk, count_);
    for (size_t i = begin; i < end; ++i) (*job_)(i, worker);
  }
}

void SenderPool::run(size_t count, const std::function<void(size_t, size_t)>& fn) {
  if (count == 0) return;
  {
    std::lock_guard lock(mu_);
    job_ = &fn;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    busy_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  drain(0);
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
}

void SenderPool::work(size_t worker) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    drain(worker);
    std::lock_guard lock(mu_);
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace fernwick
