// Text on its way to the terminal. Names and chat lines are chosen by other
// players: their control characters (C0, DEL and C1) are shown as escapes,
// so that no player can move the cursor, change colours or retitle the
// window of someone who reads the chat. Pure; safe from any thread, once
// the program's locale is set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fernwick::tools {

// text (valid UTF-8, as the server passes only that on) with control
// characters escaped ("\n", "\x1b", "\u009b"); on a terminal that is not
// UTF-8, every other non-ASCII character becomes '?'.
std::string screenText(std::string_view text, bool utf8Terminal);

// How many columns screenText's output takes.
int columns(std::string_view text);
// The longest head of text that fits in width columns.
std::string fitColumns(std::string_view text, int width);
// text in lines of at most width columns, broken at spaces where it can be.
std::vector<std::string> wrapColumns(std::string_view text, int width);

}  // namespace fernwick::tools
