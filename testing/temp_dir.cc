/*
 * Creates a uniquely named directory with mkdtemp, which fills in the pattern's X's, and deletes
 * the tree on destruction if creation worked.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fernwick::test {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  ok_ = mkdtemp(pattern.data()) != nullptr;
  if (!ok_) ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a filesystem error without throwing, which in a destructor
  // would end the process.
  if (ok_) std::filesystem::remove_all(path_, ignored);
}

}  // namespace fernwick::test
