#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "testing/captured_log.h"
#include "testing/dated_line.h"
#include "testing/fd.h"

namespace fernwick {
namespace {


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
  for (const char* bad : {"2024/01/02 03:04:05 no newline", "2024/13/02 03:04:05 x\n",
                          "2024/01/00 03:04:05 x\n", "2024/01/02 24:00:00 x\n", "2024-01-02 03:04:05 x\n",
                          "24/01/02 03:04:05 x\n", "2024/01/02 03:04:05x\n", "2024/01/02 03:04:05 a\nb\n",
                          "x 2024/01/02 03:04:05 a\n", "message\n"}) {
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
  LineWriter writer(writeEnd.get(), true);
  writer.line("to the pipe");
  writer("Player {} ({}) connected", 7, "ann");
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
  LineWriter out(writeEnd.get(), false);
  out("Server is listening on port {}", "6969");
  out("Player {} moved to ({}, {})", 3, -1, 4);
  out.line("Player 3 says: hi\n");
  writeEnd.reset();
  EXPECT_EQ(test::readToEnd(readEnd.get()),
            "Server is listening on port 6969\nPlayer 3 moved to (-1, 4)\nPlayer 3 says: hi\n");

  test::CapturedLines undated(false);
  undated.writer().line("plain");
  EXPECT_EQ(undated.lines(), std::vector<std::string>{"plain\n"});
}

TEST(LogFormat, NewlineAddedOnlyWhenMissing) {
  test::CapturedLines log(false);
  log.writer().line("no newline");
  log.writer().line("has newline\n");
  log.writer().line("");
  log.writer().line("\n");
  log.writer().line("two\n\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"no newline\n", "has newline\n", "\n", "\n",
                                                   "two\\n\n"}));

  test::CapturedLines dated;
  dated.writer().line("ends\n");
  ASSERT_EQ(dated.lines().size(), 1u);
  std::string message;
  ASSERT_TRUE(test::splitDatedLine(dated.lines()[0], nullptr, &message)) << dated.lines()[0];
  EXPECT_EQ(message, "ends");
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
      {"high_bytes_unchanged", "\x80\xC3\xFF", "\x80\xC3\xFF\n"},
      {"backslash_unchanged", "a\\nb\\x41", "a\\nb\\x41\n"},
      {"final_newline_kept_once", "end\n", "end\n"},
      {"cr_before_final_newline", "end\r\n", "end\\r\n"},
      {"only_the_last_newline_is_the_lines_own", "a\n\n", "a\\n\n"},
      {"control_first", "\tabc", "\\tabc\n"},
      {"control_last", "abc\t", "abc\\t\n"},
      {"controls_in_a_row", "\x01\x02\x03", "\\x01\\x02\\x03\n"},
      {"runs_between_controls", "ab\rcd\x7f\x7f" "ef\ngh", "ab\\rcd\\x7f\\x7fef\\ngh\n"},
      {"only_controls_then_newline", "\r\n", "\\r\n"},
      {"long_plain_run", std::string(5000, 'p') + "\x1b", std::string(5000, 'p') + "\\x1b\n"},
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

}  // namespace
}  // namespace fernwick
