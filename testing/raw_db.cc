/*
 * Passes SQL straight to SQLite on a connection held as long as the object lives; errors become
 * non-fatal test failures, so the calling test runs on.
 */
#include "testing/raw_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace fernwick::test {

RawDb::RawDb(const std::string& path) {
  // SQLite normally sets db_ even when opening fails, so the message can be read from it and the
  // destructor still has a handle to close.
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
  }
  sqlite3_free(error);
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  // SQLite calls this once per row with &out as into; returning 0 lets the query go on.
  auto collect = [](void* into, int n, char** values, char**) {
    auto& table = *static_cast<std::vector<std::vector<std::string>>*>(into);
    table.emplace_back();
    for (int i = 0; i < n; ++i) table.back().emplace_back(values[i] ? values[i] : "NULL");
    return 0;
  };
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), collect, &out, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
  }
  sqlite3_free(error);
  return out;
}

}  // namespace fernwick::test
