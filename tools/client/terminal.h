// The interactive terminal client: a login form, then the map around the
// player (others by the initial of their name) with a legend, the chat pane
// with its input line, and a status line. Runs on the calling thread, which
// alone touches the screen; snapshots arrive on the client library's
// receiver thread, which only stores them and wakes the screen.
#pragma once

#include <cstdint>
#include <string>

namespace fernwick::tools {

// Plays until the player leaves (q): 0 then; 1 when the terminal cannot be
// used.
int runInteractive(const std::string& host, uint16_t port);

}  // namespace fernwick::tools
