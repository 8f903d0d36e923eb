// The command line of fernwick-server. With no flags the server is the
// game's fixed one: port 6969, fernwick.db in the working directory, no web
// listener. For main, before any other thread starts.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "server/server.h"

namespace fernwick {

// "fernwick-server 0.1.0"
std::string versionLine();

// Fills config from argv. nullopt: go on and run the server. Otherwise the
// process's exit status: 0 after --help (usage on out) or --version (on
// out); 2 for a flag that cannot be used, after one line with the reason
// and then the usage on err.
std::optional<int> parseFlags(int argc, const char* const* argv, ServerConfig& config, std::ostream& out,
                              std::ostream& err);

// Where the web root is when --web-root is not given: share/fernwick beside
// the binary's directory (the installed layout, bin/ and share/), if that
// holds index.html, else share/fernwick inside the binary's directory (the
// build tree).
std::string defaultWebRoot();

}  // namespace fernwick
