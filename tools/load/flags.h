// The command line of fernwick-bench: what to load and how, or which helper
// to run. With no flags it loads a server at 127.0.0.1:6969 with 100 bots for
// 20 s. For main, before any other thread starts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/load/bots/load_client.h"

namespace fernwick::bench {

struct Options {
  LoadConfig load;
  bool floor = false, compare = false, compareTransports = false;
  int writerThreads = 0;
  pid_t serverPid = 0;
  // Helper modes.
  bool floorServe = false;
  int readyFd = -1;
  std::vector<std::string> ratio;
  int sqliteInserts = 0;
  std::string dir = ".";
  std::string markdown, plotData, transportsMarkdown;
  std::vector<std::string> beforeAfter;
  bool storm = false;
  bool quietFirst = false;
  std::string db;
  double holdLock = 0;
  // The store the server runs on ("sqlite", "postgresql"), put into the JSON
  // of each run so that a report can set the stores side by side.
  std::string store;
};

// "fernwick-bench 0.1.0"
std::string versionLine();

// Fills o from argv. nullopt: go on and run. Otherwise the process's exit
// status: 0 after --help (usage on out) or --version (on out); 2 for flags
// that cannot be used, after one line "fernwick-bench: <reason>" and then
// the usage on err.
std::optional<int> parseFlags(int argc, const char* const* argv, Options& o, std::ostream& out,
                              std::ostream& err);

}  // namespace fernwick::bench
