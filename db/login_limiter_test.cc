#include "db/login_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick::db {
namespace {

constexpr int64_t kSecond = 1000LL * 1000 * 1000;
constexpr int64_t kMinute = 60 * kSecond;
const std::string kRefusal = "too many failed login attempts, try again in ";

class LoginLimiterTest : public ::testing::Test {
 protected:
  int64_t now = 1'000'000 * kMinute;
  LoginLimiter limiter{[this] { return now; }};

  // n logins that are tried and fail.
  void fail(const std::string& ip, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(limiter.CheckLoginLimit(ip).ok()) << i;
  }
};

TEST_F(LoginLimiterTest, TenFailuresRefuseTheRestOfTheWindow) {
  fail("10.0.0.1", 10);
  EXPECT_EQ(limiter.CheckLoginLimit("10.0.0.1").message(), kRefusal + "15m0s");
  EXPECT_TRUE(limiter.CheckLoginLimit("10.0.0.1").is(StatusCode::kRateLimited));
  now += 5 * kMinute + kSecond / 4;
  EXPECT_EQ(limiter.CheckLoginLimit("10.0.0.1").message(), kRefusal + "9m59.75s");
  now += 10 * kMinute - kSecond / 4;  // exactly 15 minutes after the first: still refused
  EXPECT_EQ(limiter.CheckLoginLimit("10.0.0.1").message(), kRefusal + "0s");
  now += 1;
  fail("10.0.0.1", 10);  // a new window
  EXPECT_FALSE(limiter.CheckLoginLimit("10.0.0.1").ok());
  // Other addresses are counted apart.
  fail("10.0.0.2", 10);
  fail("::1", 1);
}

TEST_F(LoginLimiterTest, RefundedAttemptsDoNotCountAndFailuresStay) {
  // Logins that succeed, however many, leave room for ten failures.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(limiter.CheckLoginLimit("10.0.0.1").ok());
    limiter.RefundLoginAttempt("10.0.0.1");
  }
  EXPECT_EQ(limiter.sizeForTest(), 0u) << "nothing left to count, nothing kept";
  fail("10.0.0.1", 9);
  // A success between failures does not wipe them.
  ASSERT_TRUE(limiter.CheckLoginLimit("10.0.0.1").ok());
  limiter.RefundLoginAttempt("10.0.0.1");
  fail("10.0.0.1", 1);
  EXPECT_FALSE(limiter.CheckLoginLimit("10.0.0.1").ok());
  // Ten logins in flight at once use up the window before any has failed.
  fail("10.0.0.2", 10);
  EXPECT_FALSE(limiter.CheckLoginLimit("10.0.0.2").ok());
  limiter.RefundLoginAttempt("10.0.0.2");
  EXPECT_TRUE(limiter.CheckLoginLimit("10.0.0.2").ok());
  // A refund for an address with nothing counted changes nothing.
  limiter.RefundLoginAttempt("10.0.0.9");
  EXPECT_EQ(limiter.sizeForTest(), 2u);
}

TEST_F(LoginLimiterTest, CleanupDropsEndedWindowsOnly) {
  fail("ended", 10);
  now += 5 * kMinute;
  fail("refused", 10);
  fail("open", 1);
  now += 10 * kMinute;  // "ended" exactly 15 minutes old: not yet over
  limiter.CleanupOldAttempts();
  EXPECT_EQ(limiter.sizeForTest(), 3u);
  now += 1;
  limiter.CleanupOldAttempts();
  EXPECT_EQ(limiter.sizeForTest(), 2u);
  EXPECT_FALSE(limiter.CheckLoginLimit("refused").ok());
  fail("ended", 10);
}

}  // namespace
}  // namespace fernwick::db
