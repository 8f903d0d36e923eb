#include "tools/admin/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/sys_error.h"
#include "db/sqlite/engine_error.h"
#include "db/sqlite/sqlite_chores.h"
#include "db/store_uri.h"

namespace fernwick::admin {

namespace {

using namespace std::chrono_literals;

// How long the copy waits in all for a moment when the server's writer is not
// committing, and how often it looks. A busy server commits back to back and
// leaves gaps of well under a millisecond; the engine's own busy wait, which
// backs off to 100 ms between looks, was measured to miss them for seconds.
constexpr auto kPatience = 30s;
constexpr auto kRetryPause = 1ms;

// An engine handle, closed with its owner.
struct Handle {
  sqlite3* db = nullptr;
  ~Handle() { sqlite3_close(db); }
};

Status engineFailure(const std::string& what, sqlite3* db, int rc) {
  return Status::error(StatusCode::kStore, fmt::format("{}: {}", what, db::engineError(db, rc).message()));
}

Status open(Handle& h, const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &h.db, flags, nullptr);
  if (rc != SQLITE_OK) return engineFailure(path, h.db, rc);
  return Status();
}

// The whole file in one step: one read transaction on the source, so no
// write of the server's can make the copy start over.
Status copy(sqlite3* from, sqlite3* to, const std::string& dbPath) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (b == nullptr) return engineFailure(dbPath, to, sqlite3_errcode(to));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  const int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return engineFailure(dbPath, from, rc == SQLITE_OK ? finished : rc);
  if (finished != SQLITE_OK) return engineFailure(dbPath, to, finished);
  return Status();
}

Result<int64_t> single(sqlite3* db, const char* sql, const std::string& what) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return engineFailure(what, db, rc);
  rc = sqlite3_step(stmt);
  Result<int64_t> value = rc == SQLITE_ROW ? Result<int64_t>(sqlite3_column_int64(stmt, 0))
                                           : Result<int64_t>(engineFailure(what, db, rc));
  sqlite3_finalize(stmt);
  return value;
}

Status check(sqlite3* db, const std::string& tmp) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return engineFailure(tmp, db, rc);
  std::string verdict;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (!verdict.empty()) verdict += "; ";
    verdict += text != nullptr ? text : "";
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return engineFailure(tmp, db, rc);
  if (verdict != "ok") {
    return Status::error(StatusCode::kStore,
                         fmt::format("{}: the copy failed its integrity check: {}", tmp, verdict));
  }
  return Status();
}

Status syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return sysError(path, errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  return rc == 0 ? Status() : sysError(path, error);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes PATH.tmp unless it was renamed into place.
struct TempFile {
  std::string path;
  bool kept = false;
  ~TempFile() {
    if (!kept) {
      ::unlink(path.c_str());
      ::unlink((path + "-journal").c_str());
    }
  }
};

}  // namespace

Result<BackupReport> backup(const std::string& dbPath, const std::string& target, BackupOptions options) {
  // PostgreSQL has its own tool for a consistent copy of a live database;
  // copying its files from here would be a backup in name only.
  if (db::isPostgresUri(dbPath)) {
    return Status::error(StatusCode::kInvalidArgument,
                         "backup copies SQLite files only: back up a PostgreSQL store with pg_dump "
                         "(pg_dump --format=custom --file=FILE URI)");
  }
  struct stat source {};
  if (::stat(dbPath.c_str(), &source) != 0) return db::noStore(dbPath);
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) {
      return Status::error(StatusCode::kInvalidArgument, fmt::format("{} is the store itself", target));
    }
    if (!options.force) {
      return Status::error(StatusCode::kInvalidArgument,
                           fmt::format("{} exists; --force replaces it", target));
    }
  }

  TempFile tmp{target + ".tmp"};
  {
    // The copy holds the password hashes: readable by its owner alone. A
    // stale PATH.tmp of a failed run is replaced, never followed if a link.
    const int fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return sysError(tmp.path, errno);
    const int rc = ::fchmod(fd, 0600);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return sysError(tmp.path, error);
  }

  BackupReport report;
  {
    Handle from, to;
    // Read-write without creating: a hot journal left by a crash can then be
    // rolled back before the copy reads.
    if (Status s = open(from, dbPath, SQLITE_OPEN_READWRITE); !s.ok()) return s;
    if (Status s = open(to, tmp.path, SQLITE_OPEN_READWRITE); !s.ok()) return s;
    if (Status s = copy(from.db, to.db, dbPath); !s.ok()) return s;
    sqlite3_close(from.db);
    from.db = nullptr;
    if (Status s = check(to.db, tmp.path); !s.ok()) return s;
    Result<int64_t> players = single(to.db, "SELECT count(*) FROM players", tmp.path);
    if (!players.ok()) return players.status();
    report.players = *players;
  }
  if (Status s = syncPath(tmp.path, O_RDONLY); !s.ok()) return s;
  struct stat copied {};
  if (::stat(tmp.path.c_str(), &copied) == 0) report.bytes = copied.st_size;
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
    return sysError(fmt::format("renaming {} to {}", tmp.path, target), errno);
  }
  tmp.kept = true;
  if (Status s = syncPath(directoryOf(target), O_RDONLY | O_DIRECTORY); !s.ok()) return s;
  return report;
}

}  // namespace fernwick::admin
