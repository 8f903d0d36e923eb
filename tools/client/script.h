// Script mode of fernwick-client: a session played from a file, one command
// a line, without a screen, for tests, demos and operators' smoke checks.
// Parsing is pure; runScript plays on the calling thread.
//
//   register NAME PASS       connect and create an account (then logged in)
//   login NAME PASS          connect and log in
//   move X Y                 move to the absolute position (X, Y)
//   say TEXT                 post the rest of the line to the chat
//   wait SECONDS             go on taking snapshots for that long (0.5 too)
//   expect-player NAME [X Y] a snapshot shows NAME online (at X Y)
//   expect-chat TEXT         a chat line with exactly this text has arrived
//   quit                     wait until what was sent shows, then leave
//
// Blank lines and lines starting with # are passed over. A script that ends
// logged in quits. A new login may follow a quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace fernwick::tools {

struct ScriptCommand {
  enum class Kind { kRegister, kLogin, kMove, kSay, kWait, kExpectPlayer, kExpectChat, kQuit };
  Kind kind = Kind::kQuit;
  int line = 0;      // 1-based, in the file
  std::string name;  // login/register: the account; expect-player: the player
  std::string password;
  std::string text;  // say, expect-chat
  int32_t x = 0, y = 0;
  bool hasPosition = false;               // expect-player with X Y
  std::chrono::milliseconds duration{0};  // wait
};

// The commands, or the first fault as "FILE:LINE: what is wrong", with
// kInvalidArgument. Also refuses a command that needs a session where the
// script is not logged in, and a login where it already is.
Result<std::vector<ScriptCommand>> parseScript(std::string_view text, std::string_view fileName);

struct ScriptOptions {
  std::string host;
  uint16_t port = 0;
  std::string fileName;  // for messages
  // How long an expectation (and quit) waits for the snapshot that shows it.
  std::chrono::milliseconds patience{5000};
};

// Plays the commands: progress on out, the failure on err as
// "FILE:LINE: command: why". 0 when every command succeeded, 1 otherwise.
int runScript(const std::vector<ScriptCommand>& commands, const ScriptOptions& options, std::ostream& out,
              std::ostream& err);

}  // namespace fernwick::tools
