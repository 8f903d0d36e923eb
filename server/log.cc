/*
 * Turns messages into log lines and writes them whole to a descriptor or a sink. A single message
 * is escaped to stay on one line, while a block goes out verbatim, so its caller must have escaped
 * and ended its lines already. Both end in emit, whose lock keeps threads from mixing their text.
 */
#include "server/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fernwick {

// One trailing newline is dropped, so "hi" and "hi\n" give the same line.
void appendEscapedLine(std::string& out, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : message) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass unchanged; a signed char would be negative and
    // get escaped.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High digit first: 0x1b becomes \x1b.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
  }
  out.push_back('\n');
}

std::string localTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// localtime_r need not load the time zone itself.
LineWriter::LineWriter(int fd, bool dated) : fd_(fd), dated_(dated) { tzset(); }

LineWriter::LineWriter(Sink sink, bool dated) : fd_(-1), sink_(std::move(sink)), dated_(dated) {}

void LineWriter::line(std::string_view message) {
  std::string text;
  text.reserve(message.size() + 24);
  if (dated_) {
    text = localTimestamp();
    text.push_back(' ');
  }
  appendEscapedLine(text, message);
  emit(text);
}

void LineWriter::block(std::string_view lines) {
  if (!lines.empty()) emit(lines);
}

void LineWriter::emit(std::string_view text) {
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(text);
    return;
  }
  // A write may take only part; the lock is held until the rest follows.
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace fernwick
