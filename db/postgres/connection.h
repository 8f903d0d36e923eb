// One libpq connection to a PostgreSQL server, opened from a connection URI
// (either of libpq's forms), running parameterised statements only. A
// Connection belongs to one thread at a time; hand it over, never share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status.h"

struct pg_conn;
struct pg_result;

namespace fernwick::db::postgres {

// A store call waits at most this long for the server: to connect, for a
// lock, for a statement. Past it the call fails with the engine's text and
// the next call starts afresh, so an outage costs a caller seconds, not a hang.
inline constexpr std::chrono::seconds kPostgresTimeout{5};

// The SQLSTATEs of a unique violation (a name that is taken) and of a
// foreign key violation (a position whose account is gone).
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";

// A bound value: text as its exact bytes, a 64-bit integer, or NULL.
using Param = std::variant<std::string_view, int64_t, std::nullptr_t>;

// A statement's rows, each column as the server's text, NULL as nullopt.
struct Rows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The count the command reports: rows inserted, updated, deleted or selected.
  int64_t affected = 0;
};

// The engine's primary message of a failure as clients and the log see it:
// without libpq's severity prefix ("ERROR:  ") and without its DETAIL, HINT
// and context lines.
std::string primaryMessage(std::string_view text);

class Connection {
 public:
  // Opens uri ("postgresql://..." or "host=... dbname=..."), with the
  // connect, statement and lock timeouts of kPostgresTimeout. kStore with
  // libpq's text when the server can't be reached or refuses us.
  static Result<std::unique_ptr<Connection>> open(std::string_view uri);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs sql with params bound to $1, $2, ...: every row, or kStore with the
  // engine's own text; then lastSqlState() holds the failure's SQLSTATE.
  Result<Rows> exec(std::string_view sql, const std::vector<Param>& params = {});

  // Runs each statement in turn, all sent in one round trip (libpq's
  // pipeline mode): the outcome of each, in order. Once one fails the rest
  // are not run and fail with its text; lastSqlState() is its SQLSTATE.
  struct Statement {
    std::string_view sql;
    std::vector<Param> params;
  };
  std::vector<Result<Rows>> execAll(std::span<const Statement> statements);

  // The SQLSTATE of the last failed exec ("23505"), empty after a success
  // or when the failure was the connection's and carried none.
  const std::string& lastSqlState() const { return lastSqlState_; }

  // True once the connection to the server is gone (a restart, a
  // terminated backend, a network failure): replace it, it will not recover.
  bool broken() const;
  // True when an idle connection is broken or has something to read: at rest
  // the server sends nothing unasked, so that is its goodbye (a shutdown,
  // pg_terminate_backend) or the socket's end. Check before reusing one.
  bool goneWhileIdle() const;

  // The server process serving this connection, for pg_terminate_backend.
  int backendPid() const;

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  Status setTimeouts();
  Result<Rows> readResult(const pg_result* res);

  pg_conn* conn_;
  std::string lastSqlState_;
  bool lost_ = false;  // a pipeline went wrong part way
};

}  // namespace fernwick::db::postgres
