// The operating system's text for an error number, in lower case
// ("connection reset by peer"). Safe from any thread.
#pragma once

#include <string>

namespace fernwick {

std::string sysErrorText(int errnum);

}  // namespace fernwick
