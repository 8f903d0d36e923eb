// A raw engine connection for looking at (or locking) a store's file from
// outside, as the test sees it. One RawDb belongs to one thread.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace fernwick::test {

// A plain connection of the test's own, with the engine's defaults.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // Every row of sql as text, NULL as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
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

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace fernwick::test
