#include "common/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fernwick {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the start of text, with its
// code point; 0 when there is none (a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate, beyond U+10FFFF).
size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t length;
  char32_t least;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, codePoint = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, codePoint = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, codePoint = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (b & 0x3f);
  }
  if (codePoint < least || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
  return length;
}

// C1 controls, and the bidi overrides and isolates that reorder what follows
// them on the screen.
bool escapedCodePoint(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void appendByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xf]);
}

}  // namespace

void appendEscapedLine(std::string& out, std::string_view message) {
  out.reserve(out.size() + message.size() + 1);
  size_t run = 0;  // start of the plain bytes not yet copied
  size_t i = 0;
  while (i < message.size()) {
    auto b = static_cast<unsigned char>(message[i]);
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    size_t length = 1;
    if (b >= 0x80) {
      char32_t c = 0;
      length = decodeUtf8(message.substr(i), c);
      if (length > 0 && !escapedCodePoint(c)) {
        i += length;
        continue;
      }
      out.append(message, run, i - run);
      if (length == 0) {
        appendByte(out, b);
        length = 1;
      } else {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xf]);
      }
    } else {
      out.append(message, run, i - run);
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendByte(out, b);
      }
    }
    i += length;
    run = i;
  }
  out.append(message, run, std::string_view::npos);
  out.push_back('\n');
}

LineWriter::LineWriter(int fd, bool dated) : fd_(fd), dated_(dated) { tzset(); }

LineWriter::LineWriter(Sink sink, bool dated) : fd_(-1), sink_(std::move(sink)), dated_(dated) {}

void LineWriter::line(std::string_view message) {
  std::string text;
  text.reserve(message.size() + 1);
  appendEscapedLine(text, message);
  emit(text);
}

void LineWriter::block(std::string_view lines) {
  if (!lines.empty()) emit(lines, /*prefixed=*/false);
}

void LineWriter::lines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  std::string text;
  {
    MutexLock lock(mu_);
    std::string_view prefix = dated_ ? prefixLocked() : std::string_view();
    for (const auto& message : messages) {
      size_t start = text.size();
      text += prefix;
      appendEscapedLine(text, message);
      if (sink_) sink_(std::string_view(text).substr(start));  // a sink takes one line a call
    }
    if (sink_) return;
  }
  emit(text, /*prefixed=*/false);
}

std::string_view LineWriter::prefixLocked() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != prefixSecond_) {
    prefixSecond_ = now.tv_sec;
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    prefix_.assign(buf, n);
  }
  return prefix_;
}

void LineWriter::emit(std::string_view text, bool prefixed) {
  MutexLock lock(mu_);
  std::string_view prefix = dated_ && prefixed ? prefixLocked() : std::string_view();
  if (sink_) {
    sink_(std::string(prefix).append(text));
    return;
  }
  // The prefix and the text leave in one write, so lines never mix.
  iovec parts[2] = {{const_cast<char*>(prefix.data()), prefix.size()},
                    {const_cast<char*>(text.data()), text.size()}};
  int first = prefix.empty() ? 1 : 0;
  while (parts[1].iov_len > 0) {
    ssize_t n = ::writev(fd_, parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    for (int i = first; i < 2 && n > 0; ++i) {
      size_t take = std::min(static_cast<size_t>(n), parts[i].iov_len);
      parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + take;
      parts[i].iov_len -= take;
      n -= static_cast<ssize_t>(take);
    }
    if (parts[0].iov_len == 0) first = 1;
  }
}

}  // namespace fernwick
