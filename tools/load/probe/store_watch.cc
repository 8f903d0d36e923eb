#include "tools/load/probe/store_watch.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace fernwick::bench {
namespace {

constexpr const char* kCountSince = "SELECT count(*) FROM player_states WHERE last_seen >= ?";
// The moment is UTC; PostgreSQL would read a bare one in the session's zone.
constexpr const char* kPostgresCountSince =
    "SELECT count(*) FROM player_states WHERE last_seen >= ($1 || '+00')::timestamptz";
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

bool isPostgresUri(const std::string& db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

// The same watch over a connection of its own to the server's PostgreSQL.
std::optional<double> postgresSecondsUntilSaved(const std::string& uri, const std::string& since,
                                                int64_t sinceWallNs, int64_t count, int64_t deadline,
                                                std::string* error) {
  std::optional<double> seen;
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    if (error) *error = PQerrorMessage(conn);
    PQfinish(conn);
    return seen;
  }
  const char* params[] = {since.c_str()};
  while (wallNowNs() < deadline) {
    PGresult* res = PQexecParams(conn, kPostgresCountSince, 1, nullptr, params, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
    const int64_t rows = ok ? std::strtoll(PQgetvalue(res, 0, 0), nullptr, 10) : -1;
    if (!ok && error) *error = PQresultErrorMessage(res);
    PQclear(res);
    if (!ok) break;
    if (rows >= count) {
      seen = static_cast<double>(wallNowNs() - sinceWallNs) / 1e9;
      break;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  PQfinish(conn);
  return seen;
}

}  // namespace

std::optional<double> secondsUntilSaved(const std::string& dbPath, int64_t sinceWallNs, int64_t count,
                                        double timeoutSeconds, std::string* error) {
  if (isPostgresUri(dbPath)) {
    return postgresSecondsUntilSaved(dbPath, secondText(sinceWallNs), sinceWallNs, count,
                                     wallNowNs() + static_cast<int64_t>(timeoutSeconds * 1e9), error);
  }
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
