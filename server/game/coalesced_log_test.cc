#include "server/game/coalesced_log.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/limits.h"
#include "testing/captured_log.h"

namespace fernwick {
namespace {

using namespace std::chrono_literals;
using Clock = CoalescedLog::Clock;

TEST(WithThousands, GroupsOfThreeDigits) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  for (const Case& c : {Case{0, "0"}, Case{7, "7"}, Case{999, "999"}, Case{1000, "1,000"},
                        Case{4212, "4,212"}, Case{123456, "123,456"}, Case{1234567, "1,234,567"},
                        Case{18446744073709551615ull, "18,446,744,073,709,551,615"}}) {
    EXPECT_EQ(withThousands(c.n), c.text) << c.n;
  }
}

class CoalescedLogTest : public ::testing::Test {
 protected:
  test::CapturedLines captured_{false};
  Clock::time_point now_ = Clock::time_point() + 1h;
  std::vector<Clock::time_point> wakes_;
  CoalescedLog log_{captured_.writer(), 3, [this] { return now_; }};

  void SetUp() override {
    log_.setWake([this](Clock::time_point due) { wakes_.push_back(due); });
  }
  void write(int from, int to) {
    for (int i = from; i < to; ++i) log_("line {}", i);
  }
};

TEST_F(CoalescedLogTest, AQuietLogKeepsEveryLine) {
  // Up to the limit each second, however the seconds follow each other.
  for (int second = 0; second < 4; ++second) {
    write(second * 3, second * 3 + 3);
    now_ += 1s;
  }
  ASSERT_EQ(captured_.all().size(), 12u);
  EXPECT_EQ(captured_.all().front(), "line 0");
  EXPECT_EQ(captured_.all().back(), "line 11");
  EXPECT_TRUE(wakes_.empty());
  EXPECT_EQ(log_.report(), Clock::time_point::max());
  EXPECT_EQ(captured_.all().size(), 12u);
}

TEST_F(CoalescedLogTest, PastTheLimitLinesAreCountedAndSummedUpOnceTheSecondIsOver) {
  const auto start = now_;
  write(0, 3);
  now_ += 200ms;
  write(3, 4215);  // 4,212 held back
  EXPECT_EQ(captured_.all().size(), 3u);
  // The scheduler is told once, for the end of the second.
  ASSERT_EQ(wakes_, std::vector<Clock::time_point>{start + kPreLoginLogPeriod});
  EXPECT_EQ(log_.report(), start + kPreLoginLogPeriod);  // not over yet
  EXPECT_EQ(captured_.all().size(), 3u);

  now_ = start + kPreLoginLogPeriod;
  EXPECT_EQ(log_.report(), Clock::time_point::max());
  EXPECT_EQ(captured_.all(), (std::vector<std::string>{"line 0", "line 1", "line 2",
                                                       "... and 4,212 more like it in the last second"}));
  EXPECT_EQ(log_.report(), Clock::time_point::max());  // said once
  // The next second starts afresh.
  write(10, 13);
  EXPECT_EQ(captured_.all().size(), 7u);
}

TEST_F(CoalescedLogTest, ALineOfTheNextSecondComesAfterTheCountOfTheSecondBefore) {
  write(0, 5);     // two held back
  now_ += 1500ms;  // the scheduler has not come yet
  write(5, 6);
  EXPECT_EQ(captured_.all(),
            (std::vector<std::string>{"line 0", "line 1", "line 2",
                                      "... and 2 more like it in the last second", "line 5"}));
  EXPECT_EQ(log_.report(), Clock::time_point::max());

  // Before the process ends, the count so far, though its second is not over.
  write(6, 10);
  log_.flush();
  EXPECT_EQ(captured_.all().size(), 8u);
  EXPECT_EQ(captured_.all().back(), "... and 2 more like it in the last second");
}

}  // namespace
}  // namespace fernwick
