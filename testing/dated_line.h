// The shape of the operator's log line, "YYYY/MM/DD HH:MM:SS message\n", taken
// apart for tests that check it. A pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::test {

// Splits a dated log line into its stamp and its message (without the
// newline); either out-parameter may be null. False when the line has another
// shape: a field out of range, no final newline, or a newline inside.
bool splitDatedLine(std::string_view line, std::string* stamp, std::string* message);

}  // namespace fernwick::test
