// A fresh directory under the system's temporary directory, removed with
// everything in it when the TempDir goes. It belongs to the thread that made
// it; what the test puts inside is the test's to share with other threads.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::test {

class TempDir {
 public:
  // prefix starts the directory's name, so that one a crash left behind tells
  // whose it was. Fails the current test when no directory can be made.
  explicit TempDir(std::string_view prefix = "fernwick-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made.
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace fernwick::test
