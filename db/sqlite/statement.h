// One run of a prepared statement: bind its parameters, step it once, read
// the row's columns. Used by the thread that holds the statement's connection
// (see connection_pool.h); never shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

struct sqlite3_stmt;

namespace fernwick::db {

// Reading a column converts it to the type asked for or fails naming the
// column. Destroying a run resets the statement and clears its bindings, so a
// cached statement starts the next run clean.
class Statement {
 public:
  // Borrows stmt, prepared and not yet stepped, for this one run.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters count from 1. Text is bound as its exact bytes, and an empty
  // text as '' (never NULL).
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view value);
  // Steps once; afterwards hasRow() tells whether that step gave a row.
  Status step();
  bool hasRow() const { return row_; }

  // Integers as they are, reals without a fraction in range, and texts that
  // are exactly a decimal integer; anything else (NULL too) fails.
  Result<int64_t> readInt(int column) const;
  // The column's exact bytes; NULL fails.
  Result<std::string> readText(int column) const;

 private:
  std::string_view columnBytes(int column) const;
  Status conversionError(int column, std::string_view why) const;

  sqlite3_stmt* stmt_;
  bool row_ = false;
};

}  // namespace fernwick::db
