/*
 * Splits an address at the colon before its port, drops the brackets of an IPv6 host, and fails
 * with an error quoting the whole input; the host's own syntax goes unchecked.
 */
#include "server/web/web_address.h"

#include <charconv>

namespace fernwick {
namespace {

Status invalid(std::string_view text, std::string_view why) {
  return Status::error(StatusCode::kInvalidArgument,
                       "address " + std::string(text) + ": " + std::string(why));
}

}  // namespace

Result<WebAddress> parseWebAddress(std::string_view text) {
  WebAddress address;
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return invalid(text, "missing ']' in address");
    address.host = std::string(text.substr(1, close - 1));
    // In [::1]:8080 close is 4 and the port starts at 6; the size test must come first to keep the
    // index in range.
    if (close + 1 >= text.size() || text[close + 1] != ':') return invalid(text, "missing port in address");
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns a bare ::1:8080 into host ::1, whose remaining colons get
    // it refused below.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid(text, "missing port in address");
    address.host = std::string(text.substr(0, colon));
    if (address.host.find(':') != std::string::npos) {
      return invalid(text, "an IPv6 address goes in brackets, as in [::1]:8080");
    }
    port = text.substr(colon + 1);
  }
  if (address.host.empty()) return invalid(text, "missing host in address");
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so 80x leaves end short; 65536 parses but would wrap to
  // 0 in the cast.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return invalid(text, "the port must be a number from 0 to 65535");
  }
  address.port = static_cast<uint16_t>(value);
  return address;
}

}  // namespace fernwick
