#include "db/postgres/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <cstring>
#include <string>

namespace fernwick::db::postgres {
namespace {

// libpq's types of the values we bind (pg_type.h's TEXTOID, INT8OID): with
// the type fixed, text goes in binary format as its exact bytes (never cut at
// a NUL, never re-read as another type) and an integer as eight bytes.
constexpr Oid kTextOid = 25;
constexpr Oid kInt8Oid = 20;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// libpq's connection failures run over several lines ("...failed: ...\n\tIs
// the server running...?"): one line, for the log and a client's reply.
std::string oneLine(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') {
      out += s[i];
      continue;
    }
    while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ' || s[i + 1] == '\n')) ++i;
    out += ' ';
  }
  return out;
}

Status connectionError(const PGconn* conn) {
  std::string text = oneLine(trimmed(PQerrorMessage(conn)));
  if (text.empty()) text = "connection to server failed";
  return Status::error(StatusCode::kStore, std::move(text));
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace

std::string primaryMessage(std::string_view text) {
  for (const std::string_view prefix : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(text.substr(0, text.find('\n')));
}

Result<std::unique_ptr<Connection>> Connection::open(std::string_view uri) {
  const std::string dbname(uri);
  const std::string timeout = std::to_string(kPostgresTimeout.count());
  // Keywords after the expanded dbname win over what the URI says: the
  // timeout bounds every caller, and UTF-8 keeps names their exact bytes.
  const std::array<const char*, 4> keywords = {"dbname", "connect_timeout", "client_encoding", nullptr};
  const std::array<const char*, 4> values = {dbname.c_str(), timeout.c_str(), "UTF8", nullptr};
  PGconn* raw = PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  if (raw == nullptr) return Status::error(StatusCode::kResourceExhausted, "out of memory");
  std::unique_ptr<Connection> conn(new Connection(raw));
  // Notices ("relation ... already exists, skipping") are the engine talking
  // to itself: libpq would print them on stderr, in the middle of the log.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) != CONNECTION_OK) return connectionError(raw);
  if (Status s = conn->setTimeouts(); !s.ok()) return s;
  return conn;
}

Connection::~Connection() { PQfinish(conn_); }

Status Connection::setTimeouts() {
  const std::string ms = std::to_string(std::chrono::milliseconds(kPostgresTimeout).count());
  for (const char* name : {"statement_timeout", "lock_timeout"}) {
    Result<Rows> set =
        exec("SELECT set_config($1, $2, false)", {std::string_view(name), std::string_view(ms)});
    if (!set.ok()) return set.status();
  }
  return {};
}

namespace {

// A statement's parameters as libpq takes them; the views point into params
// and into the object itself, which must not move meanwhile.
struct Bound {
  explicit Bound(const std::vector<Param>& params)
      : n(params.size()), types(n), values(n), lengths(n), formats(n, 1), integers(n) {
    for (size_t i = 0; i < n; ++i) {
      if (const auto* text = std::get_if<std::string_view>(&params[i])) {
        types[i] = kTextOid;
        values[i] = text->data() ? text->data() : "";
        lengths[i] = static_cast<int>(text->size());
      } else if (const auto* number = std::get_if<int64_t>(&params[i])) {
        // int8's binary form: eight bytes, most significant first.
        auto bits = static_cast<uint64_t>(*number);
        for (int b = 7; b >= 0; --b, bits >>= 8) integers[i][b] = static_cast<char>(bits & 0xff);
        types[i] = kInt8Oid;
        values[i] = integers[i].data();
        lengths[i] = 8;
      } else {
        values[i] = nullptr;
      }
    }
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  size_t n;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<std::array<char, 8>> integers;
};

}  // namespace

Result<Rows> Connection::readResult(const pg_result* res) {
  if (res == nullptr) return connectionError(conn_);
  const ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) lastSqlState_ = state;
    std::string text = trimmed(PQresultErrorMessage(res));
    if (text.empty()) return connectionError(conn_);
    return Status::error(StatusCode::kStore, std::move(text));
  }
  Rows out;
  const int rows = PQntuples(res);
  const int columns = PQnfields(res);
  out.rows.reserve(rows);
  for (int r = 0; r < rows; ++r) {
    auto& row = out.rows.emplace_back();
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
  }
  const char* affected = PQcmdTuples(const_cast<pg_result*>(res));
  if (affected && *affected) out.affected = std::stoll(affected);
  return out;
}

Result<Rows> Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  lastSqlState_.clear();
  const Bound bound(params);
  const std::string statement(sql);
  ResultPtr res(PQexecParams(conn_, statement.c_str(), static_cast<int>(bound.n), bound.types.data(),
                             bound.values.data(), bound.lengths.data(), bound.formats.data(),
                             /*resultFormat=*/0));
  return readResult(res.get());
}

std::vector<Result<Rows>> Connection::execAll(std::span<const Statement> statements) {
  lastSqlState_.clear();
  std::vector<Result<Rows>> out;
  out.reserve(statements.size());
  // A pipeline that went wrong part way leaves the connection in a state no
  // later call could trust: it counts as broken from then on, like one the
  // server dropped, and every statement not answered yet fails with it.
  const auto abandon = [&]() {
    lost_ = true;
    const Status failure = connectionError(conn_);
    while (out.size() < statements.size()) out.emplace_back(failure);
    return std::move(out);
  };
  if (PQenterPipelineMode(conn_) != 1) return abandon();
  for (const Statement& st : statements) {
    const Bound bound(st.params);
    const std::string text(st.sql);
    if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(bound.n), bound.types.data(),
                          bound.values.data(), bound.lengths.data(), bound.formats.data(),
                          /*resultFormat=*/0) != 1) {
      return abandon();
    }
  }
  if (PQpipelineSync(conn_) != 1) return abandon();
  // After one fails the server skips the rest up to the pipeline's end:
  // those are told the failure that stopped them.
  Status failed;
  for (size_t i = 0; i < statements.size(); ++i) {
    ResultPtr res(PQgetResult(conn_));
    if (!res) return abandon();
    if (PQresultStatus(res.get()) == PGRES_PIPELINE_ABORTED && !failed.ok()) {
      out.emplace_back(failed);
    } else {
      Result<Rows> one = readResult(res.get());
      if (!one.ok()) failed = one.status();
      out.push_back(std::move(one));
    }
    // Each statement's results end with a null.
    while (ResultPtr rest{PQgetResult(conn_)}) {
    }
  }
  ResultPtr sync(PQgetResult(conn_));
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1) {
    lost_ = true;
    const Status failure = connectionError(conn_);
    for (Result<Rows>& one : out) {
      if (one.ok()) one = failure;
    }
  }
  return out;
}

bool Connection::broken() const { return lost_ || PQstatus(conn_) == CONNECTION_BAD; }

bool Connection::goneWhileIdle() const {
  if (broken()) return true;
  pollfd fd{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  return fd.fd < 0 || ::poll(&fd, 1, 0) != 0;
}

int Connection::backendPid() const { return PQbackendPID(conn_); }

}  // namespace fernwick::db::postgres
