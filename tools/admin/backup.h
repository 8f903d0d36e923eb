// A copy of the store taken while a server runs, through the engine's online
// backup: the copy is one consistent state of the file, read within one read
// transaction, so the server's readers go on meanwhile and its writer waits
// at most as long as the copy takes (its busy timeout covers that). Written
// to PATH.tmp, checked, flushed to disk and only then renamed to PATH. Call
// from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"

namespace fernwick::admin {

struct BackupOptions {
  bool force = false;  // replace an existing target
};

struct BackupReport {
  int64_t players = 0;  // accounts in the copy
  int64_t bytes = 0;    // the copy's size
};

// Copies the store at dbPath to target. Refuses an existing target unless
// options.force, and a target that is the store itself; on any failure
// target is as it was and no PATH.tmp is left.
Result<BackupReport> backup(const std::string& dbPath, const std::string& target, BackupOptions options = {});

}  // namespace fernwick::admin
