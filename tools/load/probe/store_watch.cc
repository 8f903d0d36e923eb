#include "tools/load/probe/store_watch.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace fernwick::bench {
namespace {

constexpr const char* kCountSince = "SELECT count(*) FROM player_states WHERE last_seen >= ?";
// Often enough to time a 2 s target to a few per cent, seldom enough that its
// read locks do not slow the server's commits.
constexpr auto kPollEvery = std::chrono::milliseconds(20);

int64_t wallNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The stored text of a moment, cut to the second: every last_seen of that
// second or later sorts at or after it.
std::string secondText(int64_t wallNs) {
  const std::time_t seconds = static_cast<std::time_t>(wallNs / 1'000'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

}  // namespace

std::optional<double> secondsUntilSaved(const std::string& dbPath, int64_t sinceWallNs, int64_t count,
                                        double timeoutSeconds, std::string* error) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::optional<double> seen;
  const std::string since = secondText(sinceWallNs);
  const int64_t deadline = wallNowNs() + static_cast<int64_t>(timeoutSeconds * 1e9);
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kCountSince, -1, &stmt, nullptr) != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open " + dbPath;
  } else {
    sqlite3_bind_text(stmt, 1, since.c_str(), -1, SQLITE_TRANSIENT);
    while (wallNowNs() < deadline) {
      const int rc = sqlite3_step(stmt);
      const int64_t rows = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
      sqlite3_reset(stmt);
      if (rows >= count) {
        seen = static_cast<double>(wallNowNs() - sinceWallNs) / 1e9;
        break;
      }
      std::this_thread::sleep_for(kPollEvery);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return seen;
}

}  // namespace fernwick::bench
