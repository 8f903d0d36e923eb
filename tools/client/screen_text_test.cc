#include "tools/client/screen_text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace fernwick::tools {
namespace {

class ScreenText : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::setlocale(LC_ALL, "C.UTF-8")) << "the C.UTF-8 locale is missing"; }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// What another player typed reaches the screen as text, never as a
// terminal command.
TEST_F(ScreenText, ControlCharactersAreShownNotObeyed) {
  struct Case {
    std::string in;
    bool utf8;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain words", true, "plain words"},
      {"\x1b]0;owned\x07", true, "\\x1b]0;owned\\x07"},  // retitling the window
      {"a\nb\rc\td", true, "a\\nb\\rc\\td"},             // moving the cursor
      {"\xc2\x9b"
       "31m",
       true, "\\u009b31m"},  // the one-character CSI
      {"del\x7f", true, "del\\x7f"},
      {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5", true, "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
      {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5", false, "gr?? ?"},  // a terminal that is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(screenText(c.in, c.utf8), c.out);
  }
}

TEST_F(ScreenText, FitsAndWrapsByColumnsNotBytes) {
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac";  // two characters, two columns each
  EXPECT_EQ(columns(wide), 4);
  EXPECT_EQ(fitColumns(wide, 3), "\xe6\x97\xa5") << "never half a character";
  EXPECT_EQ(fitColumns("\xc3\xbc"
                       "ber",
                       2),
            "\xc3\xbc"
            "b");
  EXPECT_EQ(wrapColumns("the quick brown fox", 10), (std::vector<std::string>{"the quick", "brown fox"}));
  EXPECT_EQ(wrapColumns("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(wrapColumns(wide, 1), (std::vector<std::string>{"\xe6\x97\xa5", "\xe6\x9c\xac"}));
  EXPECT_EQ(wrapColumns("", 5), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace fernwick::tools
