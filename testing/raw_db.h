// A raw engine connection for looking at (or locking) a store's file from
// outside, as the test sees it, with the engine's defaults. One RawDb
// belongs to one thread.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace fernwick::test {

class RawDb {
 public:
  // Fails the current test when the file cannot be opened.
  explicit RawDb(const std::string& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs sql; a failure fails the current test.
  void exec(const std::string& sql);

  // Every row of sql as text, NULL as "NULL".
  std::vector<std::vector<std::string>> rows(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace fernwick::test
