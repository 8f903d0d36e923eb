/*
 * Marks a store file as in use with flock(), shared or exclusive. Shared holds within the process
 * are counted in one table and use a single descriptor per file, while an exclusive hold has a
 * descriptor of its own. Closing the descriptor is what releases the lock, so it happens only when
 * the exclusive hold or the last shared one is destroyed.
 */
#include "db/sqlite/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "common/sys_error.h"

namespace fernwick::db {

namespace {

// How often a waiting server asks again; a chore holds the file for
// milliseconds.
constexpr std::chrono::milliseconds kPollPause{10};

int openForLock(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }

// Never blocks. On failure errno is left for the caller, where EWOULDBLOCK means that another
// holder has the file.
bool tryLock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// The process's shared holds, one descriptor a file.
struct SharedFile {
  int fd = -1;
  int holders = 0;
  bool locked = false;
};

// Guards the table of shared holds; never held while waiting for the lock.
std::mutex sharedMutex;
// Keyed by device and inode, so two paths to one file share an entry. Never deleted, so holds
// destroyed during process exit still find it.
std::map<std::pair<dev_t, ino_t>, SharedFile>& sharedFiles() {
  static auto* files = new std::map<std::pair<dev_t, ino_t>, SharedFile>();
  return *files;
}

}  // namespace

StoreLock StoreLock::share(const std::string& path, std::chrono::milliseconds patience) {
  StoreLock hold;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return hold;
  const std::pair key{st.st_dev, st.st_ino};
  int fd = -1;
  {
    std::lock_guard lock(sharedMutex);
    SharedFile& file = sharedFiles()[key];
    if (file.fd < 0) {
      file.fd = openForLock(path);
      if (file.fd < 0) {
        sharedFiles().erase(key);
        return hold;
      }
    }
    // Counted before the mutex is released, so another hold ending meanwhile cannot close the
    // descriptor this one is waiting on.
    ++file.holders;
    hold.shared_ = key;
    if (file.locked) {
      hold.held_ = true;
      return hold;
    }
    fd = file.fd;
  }
  // The descriptor stays open while this hold has its entry.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool locked = tryLock(fd, LOCK_SH);
  // Even with no patience there is one try. The deadline is checked before each pause, so the last
  // try may come slightly after it.
  while (!locked && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollPause);
    locked = tryLock(fd, LOCK_SH);
  }
  std::lock_guard lock(sharedMutex);
  SharedFile& file = sharedFiles()[key];
  // Another thread may have locked the same descriptor meanwhile; its success counts for this hold
  // too.
  file.locked = file.locked || locked;
  hold.held_ = file.locked;
  return hold;
}

Result<std::optional<StoreLock>> StoreLock::tryExclusive(const std::string& path) {
  const int fd = openForLock(path);
  if (fd < 0) {
    const int error = errno;
    return Status::error(error == ENOENT ? StatusCode::kNotFound : StatusCode::kIo, sysErrorText(error));
  }
  if (!tryLock(fd, LOCK_EX)) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<StoreLock>();
    return Status::error(StatusCode::kIo, sysErrorText(error));
  }
  StoreLock hold;
  hold.exclusiveFd_ = fd;
  hold.held_ = true;
  return std::optional<StoreLock>(std::move(hold));
}

StoreLock::~StoreLock() {
  if (exclusiveFd_ >= 0) ::close(exclusiveFd_);
  if (!shared_) return;
  std::lock_guard lock(sharedMutex);
  auto it = sharedFiles().find(*shared_);
  // Other holders remain, so the descriptor and its lock must stay.
  if (it == sharedFiles().end() || --it->second.holders > 0) return;
  ::close(it->second.fd);  // drops the flock() with it
  sharedFiles().erase(it);
}

}  // namespace fernwick::db
