#include "db/postgres/uri.h"

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fernwick::db::postgres {
namespace {

bool isSecret(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

bool isUriForm(std::string_view uri) {
  return uri.starts_with("postgresql://") || uri.starts_with("postgres://");
}

struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Every option the string sets, in libpq's order.
Result<std::vector<std::pair<std::string, std::string>>> parsed(std::string_view uri) {
  const std::string text(uri);
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> options(PQconninfoParse(text.c_str(), &error));
  if (!options) {
    std::string message = error ? error : "out of memory";
    PQfreemem(error);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return Status::error(StatusCode::kInvalidArgument, std::move(message));
  }
  std::vector<std::pair<std::string, std::string>> set;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) set.emplace_back(o->keyword, o->val);
  }
  return set;
}

// RFC 3986's unreserved characters stay; every other byte is %XX.
std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// A key=value value, quoted when it is empty or holds a space, a quote or a
// backslash, as libpq reads it back.
std::string quotedValue(std::string_view s) {
  if (!s.empty() && s.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos) return std::string(s);
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string asUri(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string user, host, port, dbname;
  std::vector<std::pair<std::string, std::string>> rest;
  for (const auto& [key, value] : options) {
    if (key == "user") {
      user = value;
    } else if (key == "host") {
      host = value;
    } else if (key == "port") {
      port = value;
    } else if (key == "dbname") {
      dbname = value;
    } else {
      rest.emplace_back(key, value);
    }
  }
  // One plain host name goes where a person expects it; a socket directory,
  // a list of hosts or an IPv6 address goes in the query, which libpq reads
  // the same way.
  const bool plainHost =
      !host.empty() && host.find_first_of("/,:") == std::string::npos && port.find(',') == std::string::npos;
  std::string out = "postgresql://";
  if (!user.empty()) out += percentEncoded(user) + "@";
  if (plainHost) {
    out += percentEncoded(host);
    if (!port.empty()) out += ":" + percentEncoded(port);
  } else {
    if (!port.empty()) rest.insert(rest.begin(), {"port", port});
    if (!host.empty()) rest.insert(rest.begin(), {"host", host});
  }
  if (!dbname.empty()) out += "/" + percentEncoded(dbname);
  char separator = '?';
  for (const auto& [key, value] : rest) {
    out += separator + key + "=" + percentEncoded(value);
    separator = '&';
  }
  return out;
}

}  // namespace

Result<std::string> displayUri(std::string_view uri) {
  auto options = parsed(uri);
  if (!options.ok()) return options.status();
  std::vector<std::pair<std::string, std::string>> shown;
  for (auto& option : *options) {
    if (!isSecret(option.first)) shown.push_back(std::move(option));
  }
  if (isUriForm(uri)) return asUri(shown);
  std::string out;
  for (const auto& [key, value] : shown) {
    if (!out.empty()) out += ' ';
    out += key + "=" + quotedValue(value);
  }
  return out;
}

Result<bool> uriHasPassword(std::string_view uri) {
  auto options = parsed(uri);
  if (!options.ok()) return options.status();
  for (const auto& option : *options) {
    if (isSecret(option.first)) return true;
  }
  return false;
}

}  // namespace fernwick::db::postgres
