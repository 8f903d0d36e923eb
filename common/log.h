// The operator's log (standard error, each line dated) and the standard-output
// writer (undated). Safe to call from any thread, with any lock held: a call
// formats its text and hands it to a bounded buffer that the writer's own
// thread writes out, so no caller ever waits on a terminal or a pipe.
//
// Each call's text (a line, a block, a batch of lines) leaves whole, after the
// text of every call that returned before it; lines never mix. When the output
// has stalled (a pipe nobody drains, a stopped terminal) and the buffer is
// full, a call's text is dropped whole and its lines counted; once the output
// takes text again, one line where they were missing says
// "Output stalled: N lines dropped".
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace fernwick {

// Appends message to out, escaped, and then the line's newline. Lines carry
// text chosen by clients (names, chat): escaped, no client can forge a line
// or reach an operator's terminal. The texts stay unchanged on the wire and in
// the store. \xHH stands for one byte, \uHHHH for one code point:
//   - C0 controls and DEL (0x00-0x1F, 0x7F): \n, \r, \t, otherwise \xHH. A
//     newline at the end of the message is the message's own and is escaped
//     like any other: the one raw newline is the line's end;
//   - C1 controls (U+0080-U+009F; U+009B is a CSI to some terminals) and the
//     bidi overrides and isolates (U+202A-U+202E, U+2066-U+2069): \uHHHH;
//   - a byte that is not part of well-formed UTF-8: \xHH. The log stays valid
//     UTF-8, and no terminal can take a stray byte for a control.
// Everything else, any valid UTF-8 text such as "héllo", is copied unchanged.
void appendEscapedLine(std::string& out, std::string_view message);

class LineWriter {
 public:
  // Receives each finished line (prefix, escaped text, final newline).
  using Sink = std::function<void(std::string_view line)>;

  // What may wait for a stalled output. With 5,000 players all moving and
  // ~290 chat lines a tick, a tick writes ~180 KB to standard output (a line
  // per move and per chat line) and ~290 KB of log (a "Sending" line per
  // player): this holds over ten ticks of either, so a terminal that pauses
  // for a few seconds loses nothing, while a pipe nobody drains costs no more
  // than twice this (the buffer, and the batch stuck in its write).
  static constexpr size_t kBufferBytes = size_t{4} << 20;
  // How long a stop waits for the buffered lines to leave: a live terminal or
  // a file takes a whole buffer in far less; a pipe nobody drains delays the
  // exit by no more than this.
  static constexpr std::chrono::milliseconds kFlushTimeout{2000};

  // Writes to fd through a buffer of bufferBytes and a thread of its own, one
  // per output, so that a stalled standard output never holds up the log. The
  // writes block, as the descriptor's other users expect; the writer keeps a
  // duplicate of fd, so the caller may close its own at any time.
  // dated: prefix each line with the local "YYYY/MM/DD HH:MM:SS ".
  LineWriter(int fd, bool dated, size_t bufferBytes = kBufferBytes);
  // Hands each line to sink at once, on the calling thread, one call at a
  // time; nothing is buffered or dropped (tests read the lines as soon as the
  // call returns).
  LineWriter(Sink sink, bool dated);
  // Waits up to kFlushTimeout for the buffered lines to leave; a thread still
  // stuck in a write then is left to finish on its own.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void line(std::string_view message) EXCLUDES(state_->mu);

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) EXCLUDES(state_->mu) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes lines already made with appendEscapedLine, in one go.
  void block(std::string_view lines) EXCLUDES(state_->mu);

  // Writes many messages as lines, each whole, in one go: for the tick,
  // which logs one line per client and must not queue its senders on the
  // lock once per line.
  void lines(const std::vector<std::string>& messages) EXCLUDES(state_->mu);

  // Waits until everything handed over has been written (or given up after a
  // failed write), or until deadline; false if text still waits then. At
  // once true for a sink.
  bool flush(std::chrono::steady_clock::time_point deadline) EXCLUDES(state_->mu);

 private:
  // What the writer shares with its thread, which outlives the writer when
  // stuck in a write. A sink uses only the lock and the date prefix.
  struct State {
    State(int fd, bool ownsFd, bool dated, size_t limit);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::string_view prefixLocked() REQUIRES(mu);
    // Takes text of lineCount lines after prefix, or drops and counts it.
    void queueLocked(std::string_view prefix, std::string_view text, size_t lineCount) REQUIRES(mu);
    void appendReportLocked() REQUIRES(mu);
    // The writer thread's loop, until stopping and nothing waits.
    void run() EXCLUDES(mu);

    // constant after construction
    const int fd;
    const bool ownsFd;
    const bool dated;
    const size_t limit;

    // Held to hand text over, to take it for writing (never across the
    // write), or for one call of a sink; taken last: any other lock may be
    // held around it, none is taken under it.
    Mutex mu;
    CondVar work;                          // to the thread: text waits, or stop
    CondVar idle;                          // from the thread: a batch is done, or the thread ended
    std::string pending GUARDED_BY(mu);    // whole lines waiting for the thread
    uint64_t queued GUARDED_BY(mu) = 0;    // bytes handed over, ever
    uint64_t finished GUARDED_BY(mu) = 0;  // of them, written or given up
    uint64_t dropped GUARDED_BY(mu) = 0;   // lines dropped, not yet reported
    bool stopping GUARDED_BY(mu) = false;
    bool ended GUARDED_BY(mu) = false;
    // The date prefix, made again when the second changes.
    int64_t prefixSecond GUARDED_BY(mu) = -1;
    std::string prefix GUARDED_BY(mu);
  };

  void emit(std::string_view text, size_t lineCount, bool prefixed = true) EXCLUDES(state_->mu);

  // constant after construction
  const Sink sink_;
  const std::shared_ptr<State> state_;
  std::thread thread_;  // none for a sink
};

}  // namespace fernwick
