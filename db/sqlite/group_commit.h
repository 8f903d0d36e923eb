// The store writer's statements on SQLite: the writer's own connection, its
// busy handling (each write waits its own kBusyTimeout for another process
// to let go of the file), and the file's fair lock, held alone for each
// commit. The queueing, batching and waiting are db/group_commit.h's.
//
// startSqliteWriter is safe from any thread; the engine it makes belongs to
// the writer thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/status.h"
#include "db/group_commit.h"
#include "db/sqlite/fair_shared_lock.h"

namespace fernwick::db {

// A write waits at most this long for another process to let go of the file,
// counted from the moment it was handed in: the busy timeout every connection
// has. Writes queued behind a write that waits do not add their waits to its.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens the writer's connection on path and starts the writer. Each commit
// holds fileLock alone; the store's readers hold it shared.
Result<std::unique_ptr<GroupCommit>> startSqliteWriter(const std::string& path, FairSharedLock& fileLock);

}  // namespace fernwick::db
