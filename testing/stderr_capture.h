// Standard error (file descriptor 2) redirected to a temporary file while a
// StderrCapture lives. Descriptor 2 is the process's: one capture at a time,
// made, read and ended on the test's thread.
#pragma once

#include <string>

#include "testing/fd.h"

namespace fernwick::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back; text() still gives what was captured.
  void restore();
  // What was written to standard error so far.
  std::string text();

 private:
  Fd file_;
  Fd saved_;
  std::string path_;
};

}  // namespace fernwick::test
