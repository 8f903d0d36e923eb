/*
 * Hands each job to a waiting thread or a new detached one, with the counts kept under mu_. run()
 * and retireIdle() lower idle_ themselves and leave a job in jobs_ or a departure in retiring_,
 * for whichever waiting thread wakes first in work(). As nobody joins the threads, the destructor
 * relies on threads_ reaching zero.
 */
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
      // Waiting threads are interchangeable: the newest time goes whichever thread takes the job,
      // so the older ones stay in front for retireIdle.
      idleSince_.pop_back();
      jobs_.push_back(std::move(job));
      handedOver_.notifyOne();
      return Status();
    }
    // Counted before the thread exists, so that the destructor waits for it; a failed
    // pthread_create takes the count back.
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
    // Threads sent off but not yet gone still count: with maxIdle_ 10, idle_ 7 and retiring_ 3,
    // this thread leaves.
    if (stopping_ || idle_ + retiring_ >= maxIdle_) break;
    ++idle_;
    idleSince_.push_back(Clock::now());
    while (jobs_.empty() && retiring_ == 0 && !stopping_) handedOver_.wait(lock);
    if (jobs_.empty()) {
      if (retiring_ > 0) {
        --retiring_;  // this thread's the departure owed
      } else {
        --idle_;  // the stop: nobody handed this thread a job
        idleSince_.pop_back();
      }
      break;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  // Notifying under the lock keeps the destructor from seeing zero and destroying left_ before
  // notifyAll has finished.
  MutexLock lock(mu_);
  --threads_;
  left_.notifyAll();
}

size_t SessionThreads::retireIdle(Clock::time_point now) {
  MutexLock lock(mu_);
  size_t retired = 0;
  // The first time too recent ends the search: with idleFor_ 10 s and times 0, 4 and 9, a now of
  // 14 retires two.
  while (!idleSince_.empty() && now - idleSince_.front() >= idleFor_) {
    idleSince_.pop_front();
    ++retired;
  }
  idle_ -= retired;
  retiring_ += retired;
  // One wake-up for each departure, as run() does for each job: waking
  // every waiting thread for a few would stir thousands each second.
  for (size_t i = 0; i < retired; ++i) handedOver_.notifyOne();
  return retired;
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
