// JSON text for what this system writes as JSON (the status page, the load
// tool's results).
#pragma once

#include <string>
#include <string_view>

namespace fernwick {

// Appends text as a JSON string, quotes included. Text that is not valid
// UTF-8 has each bad byte replaced by U+FFFD, so the document stays valid.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace fernwick
