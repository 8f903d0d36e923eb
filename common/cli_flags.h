// How the binaries that take flags with CLI11 end a parse: --help and
// --version print on out and end with 0; a flag that cannot be used prints
// "<program>: <reason>" and the usage on err and ends with 2. Header-only,
// for the binaries' start-up (one thread, before anything runs).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace fernwick {

// The exit status when the process should end now, nullopt to go on.
inline std::optional<int> runFlagParse(CLI::App& app, int argc, const char* const* argv,
                                       std::string_view program, const std::string& versionLine,
                                       std::ostream& out, std::ostream& err) {
  // The library reports what it parsed by throwing; this is its one use.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << versionLine << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << program << ": " << e.what() << "\n" << app.help();
    return 2;
  }
  return std::nullopt;
}

}  // namespace fernwick
