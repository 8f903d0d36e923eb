/*
 * Carries one run of a borrowed prepared statement, from binding through stepping to reading
 * columns, and turns engine result codes into Status. step() records whether a row is there, and
 * the read methods convert that row's columns strictly, failing where the engine itself would
 * quietly give 0 or an empty text. The destructor resets the statement for its next run but does
 * not finalize it.
 */
#include "db/sqlite/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "db/sqlite/engine_error.h"

namespace fernwick::db {

// The source is left with nullptr, so its destructor does not reset a run that now belongs to the
// new object.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), row_(other.row_) {}

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Status Statement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? Status() : engineError(sqlite3_db_handle(stmt_), rc);
}

// The destructor argument nullptr is SQLITE_STATIC: the bytes outlive the
// step, and the bindings are cleared when the run ends.
Status Statement::bind(int index, std::string_view value) {
  // An empty string_view may have a null data(), which the engine would bind as NULL; "" keeps it
  // an empty text.
  const int rc = sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(), nullptr,
                                     SQLITE_UTF8);
  return rc == SQLITE_OK ? Status() : engineError(sqlite3_db_handle(stmt_), rc);
}

Status Statement::step() {
  const int rc = sqlite3_step(stmt_);
  // On an error row_ keeps its earlier value, so check the Status before hasRow().
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return engineError(sqlite3_db_handle(stmt_), rc);
  row_ = rc == SQLITE_ROW;
  return Status();
}

Result<int64_t> Statement::readInt(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt_, column);
      // The upper bound is exclusive because 2^63 is a double but 2^63 - 1 is not: it rounds up to
      // 2^63, and casting that would overflow. 3.0 passes, 2.5 fails the trunc() test.
      if (std::trunc(value) == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        return static_cast<int64_t>(value);
      }
      return conversionError(column, fmt::format("real {} is not a 64-bit integer", value));
    }
    case SQLITE_NULL: return conversionError(column, "NULL is not a 64-bit integer");
    // Texts and blobs. from_chars skips no spaces and stops at the first non-digit, so "12abc"
    // yields 12 with end short of the text's end and is refused; a number too large sets ec.
    default: {
      const std::string_view text = columnBytes(column);
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
      return conversionError(column, fmt::format("text \"{}\" is not a 64-bit integer", text));
    }
  }
}

Result<std::string> Statement::readText(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
    return conversionError(column, "NULL is not text");
  }
  return std::string(columnBytes(column));
}

std::string_view Statement::columnBytes(int column) const {
  // Text first, then its length, as the engine asks.
  const auto* bytes = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  // The engine gives a null pointer for a zero-length blob.
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), static_cast<size_t>(size)};
}

Status Statement::conversionError(int column, std::string_view why) const {
  return Status::error(StatusCode::kStore, fmt::format("cannot convert column index {}, name \"{}\": {}",
                                                       column, sqlite3_column_name(stmt_, column), why));
}

}  // namespace fernwick::db
