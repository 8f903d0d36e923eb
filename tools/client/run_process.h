// Running a program to its end for the terminal client's tests: its output
// and exit status, with a time limit. Called from the test's thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace fernwick::tools::test {

struct Ran {
  int exitCode = -1;  // -1: killed at the time limit, or ended by a signal
  std::string out, err;
};

// Runs argv[0] (a path, or a name looked up on PATH) with argv, its
// standard input from /dev/null, and env added to the environment; kills it
// (by its id) at the time limit.
Ran runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
               const std::map<std::string, std::string>& env = {});

}  // namespace fernwick::tools::test
