#include "server/session_threads.h"

#include <pthread.h>

#include <memory>
#include <utility>

#include "common/sys_error.h"

namespace fernwick {

struct SessionThreads::Start {
  SessionThreads* pool;
  std::function<void()> job;
};

SessionThreads::SessionThreads(size_t stackSize, size_t maxIdle, std::chrono::nanoseconds idleFor)
    : stackSize_(stackSize), maxIdle_(maxIdle), idleFor_(idleFor) {}

SessionThreads::~SessionThreads() {
  MutexLock lock(mu_);
  stopping_ = true;
  handedOver_.notifyAll();
  while (threads_ > 0) left_.wait(lock);
}

Status SessionThreads::run(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    if (idle_ > 0) {
      --idle_;
      jobs_.push_back(std::move(job));
      handedOver_.notifyOne();
      return Status();
    }
    ++threads_;
  }
  auto start = std::make_unique<Start>(Start{this, std::move(job)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &SessionThreads::threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    MutexLock lock(mu_);
    --threads_;
    left_.notifyAll();
    return Status::error(StatusCode::kResourceExhausted, sysErrorText(rc));
  }
  (void)start.release();  // the thread's now
  return Status();
}

void* SessionThreads::threadMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), "fw-session");
  start->pool->work(std::move(start->job));
  return nullptr;
}

void SessionThreads::work(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // what the session held goes before the wait
    MutexLock lock(mu_);
    if (stopping_ || idle_ >= maxIdle_) break;
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + idleFor_;
    while (jobs_.empty() && !stopping_ && handedOver_.waitUntil(lock, deadline)) {
    }
    if (jobs_.empty()) {
      --idle_;  // nobody handed this thread a job
      break;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  MutexLock lock(mu_);
  --threads_;
  left_.notifyAll();
}

size_t SessionThreads::threads() {
  MutexLock lock(mu_);
  return threads_;
}

size_t SessionThreads::idle() {
  MutexLock lock(mu_);
  return idle_;
}

}  // namespace fernwick
