#include "common/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fernwick {

void appendEscapedLine(std::string& out, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + message.size() + 1);
  size_t run = 0;  // start of the plain bytes not yet copied
  for (size_t i = 0; i < message.size(); ++i) {
    auto b = static_cast<unsigned char>(message[i]);
    if (b >= 0x20 && b != 0x7f) continue;
    out.append(message, run, i - run);
    run = i + 1;
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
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
