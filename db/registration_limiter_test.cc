/*
 * Checks the limiter against a clock that is a plain number the tests move by hand, so a whole day
 * passes without waiting. A helper spends the three attempts of an address. The tests then step to
 * the edges of its window, where one nanosecond decides, and compare the refusal text.
 */
#include "db/registration_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick::db {
namespace {

constexpr int64_t kHour = 3600LL * 1000 * 1000 * 1000;
constexpr int64_t kDay = 24 * kHour;
const std::string kRefusal = "registration limit reached for this IP. Please try again in ";

class RegistrationLimiterTest : public ::testing::Test {
 protected:
  // Starts far from zero so that nothing depends on the clock's origin.
  int64_t now = 1'000'000 * kHour;
  // The lambda reads now at each call, so adding to now moves the limiter's time at once.
  RegistrationLimiter limiter{[this] { return now; }};

  void useUp(const std::string& ip) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.CheckRegistrationLimit(ip).ok()) << i;
  }
};

TEST_F(RegistrationLimiterTest, ThreeAttemptsAllowedThenRefused) {
  useUp("10.0.0.1");
  now += kHour;
  EXPECT_EQ(limiter.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "23h0m0s");
  now += 1500;
  // 23 h less 1500 ns leaves 59.9999985 s after 22 h 59 m.
  EXPECT_EQ(limiter.CheckRegistrationLimit("10.0.0.1").message(),
            kRefusal + "22h59m59.9999985s");
}

TEST_F(RegistrationLimiterTest, WindowEndsOnlyAfterTwentyFourHours) {
  useUp("10.0.0.1");
  now += kDay;
  // At exactly 24 h the window still refuses, with 0s left; one nanosecond more ends it.
  EXPECT_EQ(limiter.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "0s");

  now += 1;  // the window is over: a new one begins with count 1
  EXPECT_TRUE(limiter.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_TRUE(limiter.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_TRUE(limiter.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_EQ(limiter.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "24h0m0s");
}

TEST_F(RegistrationLimiterTest, RefusalsDoNotMoveTheWindow) {
  const int64_t first = now;
  useUp("10.0.0.1");
  for (int i = 0; i < 5; ++i) {
    // Refused at 4, 8, 12, 16 and 20 h; if a refusal restarted the window, more than 30m0s would
    // be left below.
    now += 4 * kHour;
    EXPECT_FALSE(limiter.CheckRegistrationLimit("10.0.0.1").ok());
  }
  now = first + kDay - kHour / 2;
  EXPECT_EQ(limiter.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "30m0s");
  now = first + kDay + 1;
  EXPECT_TRUE(limiter.CheckRegistrationLimit("10.0.0.1").ok());
}

TEST_F(RegistrationLimiterTest, AddressesAreCountedApart) {
  useUp("10.0.0.1");
  EXPECT_FALSE(limiter.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_TRUE(limiter.CheckRegistrationLimit("::1").ok());
  // The used-up address is a prefix of this one, so addresses must be compared whole.
  EXPECT_TRUE(limiter.CheckRegistrationLimit("10.0.0.10").ok());
  now += kHour;
  useUp("10.0.0.2");  // its own window, begun later
}

TEST_F(RegistrationLimiterTest, CleanupDropsEndedWindowsOnly) {
  useUp("ended");
  now += 2 * kHour;
  useUp("refused");
  EXPECT_FALSE(limiter.CheckRegistrationLimit("refused").ok());
  ASSERT_TRUE(limiter.CheckRegistrationLimit("open").ok());

  // 2 h have passed already, so this brings "ended" to 24 h while "refused" and "open" stand at 22
  // h.
  now += kDay - 2 * kHour;  // "ended" exactly 24 h old: not yet over
  limiter.CleanupOldAttempts();
  EXPECT_EQ(limiter.sizeForTest(), 3u);

  now += 1;
  limiter.CleanupOldAttempts();
  EXPECT_EQ(limiter.sizeForTest(), 2u);
  // "refused" kept its entry and so its refusal; "ended" starts afresh.
  EXPECT_FALSE(limiter.CheckRegistrationLimit("refused").ok());
  useUp("ended");
  EXPECT_FALSE(limiter.CheckRegistrationLimit("ended").ok());
}

}  // namespace
}  // namespace fernwick::db
