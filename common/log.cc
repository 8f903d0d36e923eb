#include "common/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/utf8.h"

namespace fernwick {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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

// A write of all of text; false when the descriptor refused the rest.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t countLines(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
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

LineWriter::State::State(int fdIn, bool ownsFdIn, bool datedIn, size_t limitIn)
    : fd(fdIn), ownsFd(ownsFdIn), dated(datedIn), limit(limitIn) {}

LineWriter::State::~State() {
  if (ownsFd) ::close(fd);
}

std::string_view LineWriter::State::prefixLocked() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != prefixSecond) {
    prefixSecond = now.tv_sec;
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    prefix.assign(buf, n);
  }
  return prefix;
}

void LineWriter::State::appendReportLocked() {
  size_t before = pending.size();
  if (dated) pending += prefixLocked();
  appendEscapedLine(pending, fmt::format("Output stalled: {} lines dropped", dropped));
  queued += pending.size() - before;
  dropped = 0;
}

void LineWriter::State::queueLocked(std::string_view linePrefix, std::string_view text, size_t lineCount) {
  // Text larger than the whole buffer is still taken when nothing waits,
  // rather than never.
  if (!pending.empty() && pending.size() + linePrefix.size() + text.size() > limit) {
    dropped += lineCount;
    return;
  }
  bool wasEmpty = pending.empty();
  // The line that reports a gap goes in front of the first text after it, so
  // that it stands where the lines are missing (its few bytes may pass the
  // limit).
  if (dropped > 0) appendReportLocked();
  pending += linePrefix;
  pending += text;
  queued += linePrefix.size() + text.size();
  if (wasEmpty) work.notifyOne();
}

void LineWriter::State::run() {
  std::string batch;
  MutexLock lock(mu);
  for (;;) {
    while (pending.empty() && !stopping) work.wait(lock);
    if (pending.empty()) break;
    batch.swap(pending);
    lock.unlock();
    // The one write that may block, with no lock held; each batch is whole
    // lines, so a line never waits half-written for the next.
    writeAll(fd, batch);
    size_t size = batch.size();
    batch.clear();
    if (batch.capacity() > limit) std::string().swap(batch);  // after a text larger than the buffer
    lock.lock();
    finished += size;
    // Output flows again and nothing else waits: say now what was lost.
    if (dropped > 0 && pending.empty()) appendReportLocked();
    idle.notifyAll();
  }
  ended = true;
  idle.notifyAll();
}

LineWriter::LineWriter(int fd, bool dated, size_t bufferBytes)
    : state_([&] {
        // A duplicate of its own: a thread still stuck in a write after the
        // writer is gone must not write to whatever the number means by then.
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return own >= 0 ? std::make_shared<State>(own, true, dated, bufferBytes)
                        : std::make_shared<State>(fd, false, dated, bufferBytes);
      }()) {
  tzset();
  // The thread takes no signal: they belong to the threads that wait for
  // them, and a pipe whose reader went away fails the write instead.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "fw-output");
    state->run();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LineWriter::LineWriter(Sink sink, bool dated)
    : sink_(std::move(sink)), state_(std::make_shared<State>(-1, false, dated, 0)) {}

LineWriter::~LineWriter() {
  if (!thread_.joinable()) return;
  auto deadline = std::chrono::steady_clock::now() + kFlushTimeout;
  State& s = *state_;
  bool ended;
  {
    MutexLock lock(s.mu);
    s.stopping = true;
    s.work.notifyOne();
    while (!s.ended) {
      if (!s.idle.waitUntil(lock, deadline)) break;
    }
    ended = s.ended;
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // it holds the state, and its own duplicate of the descriptor
  }
}

void LineWriter::line(std::string_view message) {
  std::string text;
  text.reserve(message.size() + 1);
  appendEscapedLine(text, message);
  emit(text, 1);
}

void LineWriter::block(std::string_view lines) {
  if (!lines.empty()) emit(lines, countLines(lines), /*prefixed=*/false);
}

void LineWriter::lines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  State& s = *state_;
  std::string text;
  {
    MutexLock lock(s.mu);
    std::string_view prefix = s.dated ? s.prefixLocked() : std::string_view();
    for (const auto& message : messages) {
      size_t start = text.size();
      text += prefix;
      appendEscapedLine(text, message);
      if (sink_) sink_(std::string_view(text).substr(start));  // a sink takes one line a call
    }
    if (sink_) return;
  }
  emit(text, messages.size(), /*prefixed=*/false);
}

void LineWriter::emit(std::string_view text, size_t lineCount, bool prefixed) {
  State& s = *state_;
  MutexLock lock(s.mu);
  std::string_view prefix = s.dated && prefixed ? s.prefixLocked() : std::string_view();
  if (sink_) {
    sink_(std::string(prefix).append(text));
    return;
  }
  s.queueLocked(prefix, text, lineCount);
}

bool LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
  if (sink_) return true;
  State& s = *state_;
  MutexLock lock(s.mu);
  while (s.finished < s.queued) {
    if (!s.idle.waitUntil(lock, deadline)) return s.finished >= s.queued;
  }
  return true;
}

}  // namespace fernwick
