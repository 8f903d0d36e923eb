#include "tools/client/screen_text.h"

#include <fmt/format.h>

#include <cwchar>

#include "common/log.h"

namespace fernwick::tools {
namespace {

// The code point at text[at] and its length in bytes; a stray byte counts
// as one '?' (only valid UTF-8 is expected here).
char32_t decode(std::string_view text, size_t at, size_t& length) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || at + n > text.size()) {
    length = 1;
    return U'?';
  }
  char32_t cp = n == 1 ? c : c & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3f);
  length = n;
  return cp;
}

int width(char32_t cp) {
  if (cp < 0x80) return 1;
  int w = wcwidth(static_cast<wchar_t>(cp));
  return w < 0 ? 1 : w;
}

}  // namespace

std::string screenText(std::string_view text, bool utf8Terminal) {
  // The log's escaping covers C0 and DEL; it ends the text with a newline.
  std::string escaped;
  appendEscapedLine(escaped, text);
  escaped.pop_back();
  std::string out;
  out.reserve(escaped.size());
  for (size_t at = 0, n = 0; at < escaped.size(); at += n) {
    char32_t cp = decode(escaped, at, n);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));  // lower case, as the log writes \x1b
    } else if (!utf8Terminal || wcwidth(static_cast<wchar_t>(cp)) < 0) {
      out.push_back('?');
    } else {
      out.append(escaped, at, n);
    }
  }
  return out;
}

int columns(std::string_view text) {
  int total = 0;
  for (size_t at = 0, n = 0; at < text.size(); at += n) total += width(decode(text, at, n));
  return total;
}

std::string fitColumns(std::string_view text, int limit) {
  int used = 0;
  size_t at = 0;
  for (size_t n = 0; at < text.size(); at += n) {
    int w = width(decode(text, at, n));
    if (used + w > limit) break;
    used += w;
  }
  return std::string(text.substr(0, at));
}

std::vector<std::string> wrapColumns(std::string_view text, int limit) {
  std::vector<std::string> lines;
  if (limit <= 0) return lines;
  while (columns(text) > limit) {
    std::string head = fitColumns(text, limit);
    size_t cut = head.size();
    if (size_t space = head.rfind(' '); space != std::string::npos && space > 0) cut = space;
    if (cut == 0) decode(text, 0, cut);  // one character wider than the line: it goes alone
    lines.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
  if (!text.empty() || lines.empty()) lines.emplace_back(text);
  return lines;
}

}  // namespace fernwick::tools
