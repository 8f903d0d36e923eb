// fernwick-client: play fernwick in a terminal, or play a script without a
// screen (--script FILE) for tests, demos and smoke checks.
#include <fmt/format.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "protocol/constants.h"
#include "tools/client/script.h"
#include "tools/client/terminal.h"

namespace {

// Returned for bad flags, a missing terminal, an unreadable script and one that does not parse.
constexpr int kUsage = 2;

// Shown by --help as it is laid out here. Nothing derives it from parseScript, so a change to the
// commands has to be made here as well.
constexpr const char* kScriptHelp = R"(
A script has one command a line (# starts a comment):
  register NAME PASS        connect and create an account
  login NAME PASS           connect and log in
  move X Y                  move to the position (X, Y)
  say TEXT                  say the rest of the line in the chat
  wait SECONDS              keep taking snapshots for that long
  expect-player NAME [X Y]  wait until a snapshot shows NAME (at X Y)
  expect-chat TEXT          wait until a chat line with this text came
  quit                      wait until what was sent shows, then leave
The exit status is 0 when every command succeeded, 1 when one failed
(stderr says which line and why), 2 for a usage or script error.

Keys in the game: arrows or WASD move, Enter chats (Enter sends, Esc
cancels), PgUp/PgDn scroll the chat, q leaves.)";

// Gives nullopt only when the file cannot be opened; empty input gives an empty string.
std::optional<std::string> readAll(const std::string& path) {
  std::stringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// A script is read and parsed whole before runScript is called, so a mistake in its last line
// stops it before the first command is played.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint16_t port = fernwick::kListenPort;
  std::string scriptFile;
  double patience = 5;

  CLI::App app{"fernwick-client: play fernwick in a terminal, or a scripted session without one."};
  app.footer(kScriptHelp);
  app.add_option("--host", host, "The server's name or address")->capture_default_str()->type_name("HOST");
  app.add_option("--port", port, "The server's port")
      ->capture_default_str()
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535));
  app.add_option("--script", scriptFile, "Play the commands in FILE (- for standard input) without a screen")
      ->type_name("FILE");
  app.add_option("--timeout", patience, "Script mode: seconds an expectation waits for its snapshot")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 3600.0));
  // The library reports bad flags by throwing; this is its one use, at start.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives as an exception, with exit code 0, which is kept; any other
    // code becomes kUsage.
    return app.exit(e) == 0 ? 0 : kUsage;
  }

  if (scriptFile.empty()) {
    // The game both reads keys and draws, so redirecting either stream rules it out.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
      fmt::print(stderr, "fernwick-client: the game needs a terminal; --script FILE plays without one\n");
      return kUsage;
    }
    return fernwick::tools::runInteractive(host, port);
  }

  auto text = readAll(scriptFile);
  if (!text) {
    // errno still has to be the one from the failed open in readAll, so no call that may change it
    // belongs in between.
    fmt::print(stderr, "fernwick-client: cannot read {}: {}\n", scriptFile, std::strerror(errno));
    return kUsage;
  }
  std::string name = scriptFile == "-" ? "stdin" : scriptFile;
  auto commands = fernwick::tools::parseScript(*text, name);
  if (!commands.ok()) {
    fmt::print(stderr, "fernwick-client: {}\n", commands.message());
    return kUsage;
  }
  fernwick::tools::ScriptOptions options;
  options.host = host;
  options.port = port;
  options.fileName = name;
  // Rounded to whole milliseconds, so 2.5 becomes 2500. Plain truncation could lose one when the
  // product falls just below a whole number.
  options.patience = std::chrono::milliseconds(std::llround(patience * 1000));
  return fernwick::tools::runScript(*commands, options, std::cout, std::cerr);
}
