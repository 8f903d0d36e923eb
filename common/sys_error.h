// The operating system's text for an error number, in lower case
// ("connection reset by peer"), and the Status of a failed system call made
// from it: the one place where an errno becomes text. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace fernwick {

std::string sysErrorText(int errnum);

// "what: <the system's text>", with code (kIo unless the caller knows better).
Status sysError(std::string_view what, int errnum, StatusCode code = StatusCode::kIo);

}  // namespace fernwick
