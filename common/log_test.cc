#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/captured_log.h"
#include "testing/dated_line.h"
#include "testing/fd.h"

namespace fernwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for what should happen at once: generous, so that a
// loaded machine under a sanitizer never fails a test by being slow.
constexpr auto kPatience = 10s;

// The local time formatted by the test itself, for comparison.
std::string localNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string escaped(std::string_view message) {
  std::string out;
  appendEscapedLine(out, message);
  return out;
}

// The checker the tests below rely on.
TEST(LogFormat, DatedLineCheckerAcceptsOnlyTheShape) {
  std::string stamp;
  std::string message;
  EXPECT_TRUE(test::splitDatedLine("2024/01/02 03:04:05 hi there\n", &stamp, &message));
  EXPECT_EQ(stamp, "2024/01/02 03:04:05");
  EXPECT_EQ(message, "hi there");
  EXPECT_TRUE(test::splitDatedLine("2024/12/31 23:59:59 \n", nullptr, &message));
  EXPECT_EQ(message, "");
  for (const char* bad :
       {"2024/01/02 03:04:05 no newline", "2024/13/02 03:04:05 x\n", "2024/01/00 03:04:05 x\n",
        "2024/01/02 24:00:00 x\n", "2024-01-02 03:04:05 x\n", "24/01/02 03:04:05 x\n",
        "2024/01/02 03:04:05x\n", "2024/01/02 03:04:05 a\nb\n", "x 2024/01/02 03:04:05 a\n", "message\n"}) {
    EXPECT_FALSE(test::splitDatedLine(bad, nullptr, nullptr)) << bad;
  }
}

TEST(LogFormat, DatedLineIsDateTimeSpaceMessageNewline) {
  test::CapturedLines log;
  std::string before = localNow();
  log.writer().line("Server started");
  std::string after = localNow();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string stamp;
  std::string message;
  ASSERT_TRUE(test::splitDatedLine(lines[0], &stamp, &message)) << lines[0];
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " is not the local time " << before;
  EXPECT_EQ(message, "Server started");
}

TEST(LogFormat, DatedLineToAFileDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  test::Fd readEnd(fds[0]);
  test::Fd writeEnd(fds[1]);
  {
    LineWriter writer(writeEnd.get(), true);
    writer.line("to the pipe");
    writer("Player {} ({}) connected", 7, "ann");
  }  // gone: its lines are out, its own descriptor closed
  writeEnd.reset();
  std::string text = test::readToEnd(readEnd.get());
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos) << text;
  std::string message;
  EXPECT_TRUE(test::splitDatedLine(text.substr(0, first + 1), nullptr, &message)) << text;
  EXPECT_EQ(message, "to the pipe");
  EXPECT_TRUE(test::splitDatedLine(text.substr(first + 1), nullptr, &message)) << text;
  EXPECT_EQ(message, "Player 7 (ann) connected");
}

TEST(LogFormat, UndatedWriterHasNoPrefix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  test::Fd readEnd(fds[0]);
  test::Fd writeEnd(fds[1]);
  {
    LineWriter out(writeEnd.get(), false);
    out("Server is listening on port {}", "6969");
    out("Player {} moved to ({}, {})", 3, -1, 4);
    out.line("Player 3 says: hi\n");
  }
  writeEnd.reset();
  EXPECT_EQ(test::readToEnd(readEnd.get()),
            "Server is listening on port 6969\nPlayer 3 moved to (-1, 4)\nPlayer 3 says: hi\\n\n");

  test::CapturedLines undated(false);
  undated.writer().line("plain");
  EXPECT_EQ(undated.lines(), std::vector<std::string>{"plain\n"});
}

// The one raw newline is the line's end; a newline the message ends with is
// the message's own (a chat text "hi\n" is not "hi").
TEST(LogFormat, TheWriterEndsEveryLineAndTheMessagesOwnNewlinesShow) {
  test::CapturedLines log(false);
  log.writer().line("no newline");
  log.writer().line("has newline\n");
  log.writer().line("");
  log.writer().line("\n");
  log.writer().line("two\n\n");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"no newline\n", "has newline\\n\n", "\n", "\\n\n", "two\\n\\n\n"}));

  test::CapturedLines dated;
  dated.writer().line("ends\n");
  ASSERT_EQ(dated.lines().size(), 1u);
  std::string message;
  ASSERT_TRUE(test::splitDatedLine(dated.lines()[0], nullptr, &message)) << dated.lines()[0];
  EXPECT_EQ(message, "ends\\n");
}

TEST(LogEscaping, Table) {
  struct Case {
    std::string name;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"plain", "hello", "hello\n"},
      {"newline_inside", "a\nb", "a\\nb\n"},
      {"forged_line", "hi\n2024/01/01 00:00:00 Server is shutting down",
       "hi\\n2024/01/01 00:00:00 Server is shutting down\n"},
      {"carriage_return", "a\rb", "a\\rb\n"},
      {"tab", "a\tb", "a\\tb\n"},
      {"ansi_escape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m\n"},
      {"delete", "a\x7f", "a\\x7f\n"},
      {"nul", std::string("a\0b", 3), "a\\x00b\n"},
      {"x01", "\x01", "\\x01\n"},
      {"x1f", "\x1f", "\\x1f\n"},
      {"bell_backspace", "\a\b", "\\x07\\x08\n"},
      {"vertical_tab_form_feed", "\v\f", "\\x0b\\x0c\n"},
      {"space_and_tilde_unchanged", " ~", " ~\n"},
      {"utf8_unchanged", "Zoë ✓ 日本 😀", "Zoë ✓ 日本 😀\n"},
      {"accents_unchanged", "héllo", "héllo\n"},
      {"backslash_unchanged", "a\\nb\\x41", "a\\nb\\x41\n"},
      {"final_newline_is_the_texts_own", "end\n", "end\\n\n"},
      {"cr_before_final_newline", "end\r\n", "end\\r\\n\n"},
      {"two_final_newlines", "a\n\n", "a\\n\\n\n"},
      {"control_first", "\tabc", "\\tabc\n"},
      {"control_last", "abc\t", "abc\\t\n"},
      {"controls_in_a_row", "\x01\x02\x03", "\\x01\\x02\\x03\n"},
      {"runs_between_controls",
       "ab\rcd\x7f\x7f"
       "ef\ngh",
       "ab\\rcd\\x7f\\x7fef\\ngh\n"},
      {"only_controls", "\r\n", "\\r\\n\n"},
      {"long_plain_run", std::string(5000, 'p') + "\x1b", std::string(5000, 'p') + "\\x1b\n"},
      // C1 controls as UTF-8: U+009B is a one-byte CSI to some terminals.
      {"c1_first", "\xC2\x80", "\\u0080\n"},
      {"c1_csi",
       "a\xC2\x9B"
       "31mred",
       "a\\u009b31mred\n"},
      {"c1_last", "\xC2\x9F", "\\u009f\n"},
      {"after_c1_unchanged", "\xC2\xA0|\xC2\xBF", "\xC2\xA0|\xC2\xBF\n"},  // no-break space, ¿
      // Bidi overrides and isolates, and their neighbours that stay.
      {"bidi_overrides", "\u202A\u202B\u202C\u202D\u202E", "\\u202a\\u202b\\u202c\\u202d\\u202e\n"},
      {"bidi_isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069\n"},
      {"rtl_override_in_a_name", "ann\u202Egnp.exe", "ann\\u202egnp.exe\n"},
      {"bidi_neighbours_unchanged", "\u2029\u202F\u2065\u206A", "\u2029\u202F\u2065\u206A\n"},
      // Bytes that are not well-formed UTF-8, one escape each.
      {"stray_c1_byte",
       "a\x9B"
       "31m",
       "a\\x9b31m\n"},
      {"stray_bytes", "\x80\xC3\xFF", "\\x80\\xc3\\xff\n"},
      {"truncated_at_end", "ok\xE2\x80", "ok\\xe2\\x80\n"},
      {"truncated_before_ascii", "\xE2\x80z", "\\xe2\\x80z\n"},
      {"overlong_csi", "\xC1\x9B", "\\xc1\\x9b\n"},
      {"overlong_three_bytes", "\xE0\x82\x9B", "\\xe0\\x82\\x9b\n"},
      {"overlong_nul", std::string("\xC0\x80", 2), "\\xc0\\x80\n"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80\n"},
      {"beyond_u10ffff", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80\n"},
      {"highest_code_point_unchanged", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF\n"},
      {"valid_after_invalid", "\xFF\xC3\xA9", "\\xffé\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.message), c.line);
    test::CapturedLines log(false);
    log.writer().line(c.message);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(LogEscaping, AppendsToWhatIsThere) {
  std::string out = "prefix ";
  appendEscapedLine(out, "a\tb");
  EXPECT_EQ(out, "prefix a\\tb\n");
}

TEST(LogEscaping, FormattedArgumentsAreEscapedToo) {
  test::CapturedLines log;
  log.writer()("Player {} says: {}", 3, "hi\nfake line\x1b[2J");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string message;
  ASSERT_TRUE(test::splitDatedLine(lines[0], nullptr, &message)) << lines[0];
  EXPECT_EQ(message, "Player 3 says: hi\\nfake line\\x1b[2J");
}

TEST(LogBlock, WritesPreparedLinesAsTheyAre) {
  test::CapturedLines log;
  std::string lines;
  appendEscapedLine(lines, "one");
  appendEscapedLine(lines, "two\tx");
  log.writer().block(lines);
  log.writer().block("");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"one\ntwo\\tx\n"});
}

// ---------------------------------------------------------------------------
// Output that stalls.

// A pipe whose kernel buffer holds one page, so that a writer stalls on it
// after a few lines while nobody reads.
struct SmallPipe {
  SmallPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd = test::Fd(fds[0]);
    writeEnd = test::Fd(fds[1]);
    EXPECT_EQ(fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 4096);
  }
  test::Fd readEnd;
  test::Fd writeEnd;
};

// The message of each line, the date checked and taken off when dated.
std::vector<std::string> messagesOf(const std::string& text, bool dated) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without its newline at the end";
      break;
    }
    std::string line = text.substr(start, end + 1 - start);
    start = end + 1;
    std::string message = line.substr(0, line.size() - 1);
    if (dated) {
      EXPECT_TRUE(test::splitDatedLine(line, nullptr, &message)) << line;
    }
    out.push_back(message);
  }
  return out;
}

std::string numbered(int k) { return fmt::format("line {} {}", k, std::string(40, '.')); }

// A stalled output never makes a caller wait: what does not fit is dropped,
// a whole call at a time, and once the output flows again one line stands
// exactly where lines are missing and says how many.
TEST(LogOutput, StalledOutputDropsWholeCallsAndReportsEachGapWhereItIs) {
  for (bool dated : {false, true}) {
    SCOPED_TRACE(dated ? "dated" : "undated");
    SmallPipe pipe;
    constexpr int kLines = 3000;  // ~150 KB, past the page and the buffer many times over
    std::set<int> callStarts;     // the first line of each call
    auto writer = std::make_unique<LineWriter>(pipe.writeEnd.get(), dated, /*bufferBytes=*/8192);
    pipe.writeEnd.reset();  // the writer has its own
    auto filled = std::async(std::launch::async, [&] {
      for (int k = 0; k < kLines;) {
        callStarts.insert(k);
        switch (k % 3) {
          case 0:
            writer->line(numbered(k));
            k += 1;
            break;
          case 1:  // the tick's log lines
            writer->lines({numbered(k), numbered(k + 1)});
            k += 2;
            break;
          default: {  // the tick's block
            std::string block;
            for (int j = 0; j < 3; ++j) appendEscapedLine(block, numbered(k + j));
            writer->block(block);
            k += 3;
          }
        }
      }
    });
    EXPECT_EQ(filled.wait_for(kPatience), std::future_status::ready) << "a call waited for the output";
    EXPECT_FALSE(writer->flush(Clock::now() + 100ms)) << "nothing reads, yet all was written";

    auto text = std::async(std::launch::async, [&] { return test::readToEnd(pipe.readEnd.get()); });
    filled.wait();
    EXPECT_TRUE(writer->flush(Clock::now() + kPatience));
    writer->line(numbered(kLines));
    writer.reset();

    auto messages = messagesOf(text.get(), dated);
    int next = 0;
    int reports = 0;
    bool afterReport = false;
    for (const auto& message : messages) {
      unsigned long long dropped = 0;
      int k = -1;
      if (sscanf(message.c_str(), "Output stalled: %llu lines dropped", &dropped) == 1) {
        EXPECT_EQ(message, fmt::format("Output stalled: {} lines dropped", dropped));
        EXPECT_FALSE(afterReport) << "two reports for one gap";
        EXPECT_TRUE(callStarts.count(next)) << "a call dropped in part, at line " << next;
        next += static_cast<int>(dropped);
        EXPECT_TRUE(callStarts.count(next) || next == kLines) << "a call dropped in part, to line " << next;
        ++reports;
        afterReport = true;
        continue;
      }
      ASSERT_EQ(sscanf(message.c_str(), "line %d ", &k), 1) << message;
      EXPECT_EQ(message, numbered(k));
      ASSERT_EQ(k, next) << "lines missing with no report, or out of order";
      ++next;
      afterReport = false;
    }
    EXPECT_EQ(next, kLines + 1) << "lines missing at the end";
    EXPECT_GT(reports, 0) << "nothing was dropped: the output never stalled";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), numbered(kLines));
  }
}

// A writer destroyed while its output is stalled gives up waiting after a
// bounded time; what it held still leaves once somebody reads.
TEST(LogOutput, WriterGoneWhileItsOutputIsStalledLeavesItsLinesBehind) {
  SmallPipe pipe;
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd.get(), false);
  pipe.writeEnd.reset();
  std::string expected;
  for (int k = 0; k < 200; ++k) {  // ~10 KB: stalls on the page
    writer->line(numbered(k));
    appendEscapedLine(expected, numbered(k));
  }
  auto gone = std::async(std::launch::async, [&] { writer.reset(); });
  EXPECT_EQ(gone.wait_for(kPatience), std::future_status::ready) << "the destructor waited for the pipe";
  std::string text = test::readToEnd(pipe.readEnd.get());
  gone.wait();
  EXPECT_EQ(text, expected);
}

// A reader that went away fails the write; it does not end the process
// with SIGPIPE, whatever the process does with that signal.
TEST(LogOutput, AReaderThatWentAwayFailsTheWriteNotTheProcess) {
  SmallPipe pipe;
  pipe.readEnd.reset();
  LineWriter writer(pipe.writeEnd.get(), true);
  writer.line("nobody reads this");
  EXPECT_TRUE(writer.flush(Clock::now() + kPatience)) << "a failed write is given up, not retried";
  writer.line("nor this");
}

}  // namespace
}  // namespace fernwick
