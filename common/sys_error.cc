#include "common/sys_error.h"

#include <cctype>
#include <cstring>

namespace fernwick {

std::string sysErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Status sysError(std::string_view what, int errnum, StatusCode code) {
  std::string message(what);
  message += ": ";
  message += sysErrorText(errnum);
  return Status::error(code, std::move(message));
}

}  // namespace fernwick
