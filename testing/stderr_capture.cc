/*
 * Descriptor 2 itself is switched to a temporary file, so writes that bypass stdio are caught as
 * well; a duplicate of the old descriptor serves to switch back.
 */
#include "testing/stderr_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fernwick::test {

StderrCapture::StderrCapture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fernwick-stderr-XXXXXX").string();
  file_ = Fd(::mkstemp(pattern.data()));
  path_ = pattern;
  // Text still buffered belongs to the old descriptor, so it goes out before the switch.
  std::fflush(stderr);
  saved_ = Fd(::dup(2));
  if (file_.get() < 0 || saved_.get() < 0 || ::dup2(file_.get(), 2) < 0) {
    ADD_FAILURE() << "cannot redirect stderr: " << std::strerror(errno);
  }
}

StderrCapture::~StderrCapture() {
  restore();
  ::unlink(path_.c_str());
}

void StderrCapture::restore() {
  if (saved_.get() < 0) return;
  std::fflush(stderr);
  ::dup2(saved_.get(), 2);
  saved_.reset();
}

std::string StderrCapture::text() {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file offset alone; descriptor 2 shares that offset, so moving it would
    // misplace later writes.
    ssize_t n = ::pread(file_.get(), buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace fernwick::test
