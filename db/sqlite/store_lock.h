// Who holds a store's file. A server's store holds a shared flock() on the
// database file from InitDB until it is destroyed; an operator's offline chore
// (fernwick-admin) takes it exclusively, so it cannot run beside a server and
// a server waits for it. flock() locks are apart from the engine's fcntl()
// locks on the same file. Safe from any thread; one StoreLock belongs to the
// thread that made it.
//
// Closing any descriptor of a file drops every fcntl() lock the process holds
// on it, the engine's too. So the shared holds of one process on one file
// share a single descriptor, closed only when the last of them goes (by then
// the stores that held it have closed their connections); and an exclusive
// hold must outlive the engine connections its chore opens on the file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/status.h"

namespace fernwick::db {

class StoreLock {
 public:
  // The shared hold of a server's store, waiting up to patience for an
  // exclusive holder to let go. Never fails: a file that cannot be locked
  // (missing, not lockable, still held after patience) gives a StoreLock that
  // holds nothing, and the store opens all the same.
  static StoreLock share(const std::string& path, std::chrono::milliseconds patience);
  // The exclusive hold of an offline chore, without waiting: nullopt while a
  // server (or another chore) holds the file; kNotFound when there is no
  // file at path; kIo for any other failure.
  static Result<std::optional<StoreLock>> tryExclusive(const std::string& path);

  StoreLock() = default;
  StoreLock(StoreLock&& other) noexcept { swap(other); }
  StoreLock& operator=(StoreLock&& other) noexcept {
    StoreLock gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // True when this hold has the file locked.
  bool held() const { return held_; }

 private:
  void swap(StoreLock& other) noexcept {
    std::swap(exclusiveFd_, other.exclusiveFd_);
    std::swap(shared_, other.shared_);
    std::swap(held_, other.held_);
  }

  int exclusiveFd_ = -1;
  std::optional<std::pair<dev_t, ino_t>> shared_;  // the file of a shared hold
  bool held_ = false;
};

}  // namespace fernwick::db
