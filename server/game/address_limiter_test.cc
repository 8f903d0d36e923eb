// The limiter's two uses on a fake clock: registrations, three a day, and
// failed logins, ten a quarter hour, each with its refusal text.
#include "server/game/address_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick {
namespace {

namespace registration {

constexpr int64_t kHour = 3600LL * 1000 * 1000 * 1000;
constexpr int64_t kDay = 24 * kHour;
const std::string kRefusal = "registration limit reached for this IP. Please try again in ";

class RegistrationLimiterTest : public ::testing::Test {
 protected:
  // Starts far from zero so that nothing depends on the clock's origin.
  int64_t now_ = 1'000'000 * kHour;
  RegistrationLimiter limiter_{[this] { return now_; }};

  void useUp(const std::string& ip) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter_.CheckRegistrationLimit(ip).ok()) << i;
  }
};

TEST_F(RegistrationLimiterTest, ThreeAttemptsAllowedThenRefused) {
  useUp("10.0.0.1");
  now_ += kHour;
  EXPECT_EQ(limiter_.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "23h0m0s");
  now_ += 1500;
  EXPECT_EQ(limiter_.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "22h59m59.9999985s");
}

TEST_F(RegistrationLimiterTest, WindowEndsOnlyAfterTwentyFourHours) {
  useUp("10.0.0.1");
  now_ += kDay;
  EXPECT_EQ(limiter_.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "0s");

  now_ += 1;  // the window is over: a new one begins with count 1
  EXPECT_TRUE(limiter_.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_TRUE(limiter_.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_TRUE(limiter_.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_EQ(limiter_.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "24h0m0s");
}

TEST_F(RegistrationLimiterTest, RefusalsDoNotMoveTheWindow) {
  const int64_t first = now_;
  useUp("10.0.0.1");
  for (int i = 0; i < 5; ++i) {
    now_ += 4 * kHour;
    EXPECT_FALSE(limiter_.CheckRegistrationLimit("10.0.0.1").ok());
  }
  now_ = first + kDay - kHour / 2;
  EXPECT_EQ(limiter_.CheckRegistrationLimit("10.0.0.1").message(), kRefusal + "30m0s");
  now_ = first + kDay + 1;
  EXPECT_TRUE(limiter_.CheckRegistrationLimit("10.0.0.1").ok());
}

TEST_F(RegistrationLimiterTest, AddressesAreCountedApart) {
  useUp("10.0.0.1");
  EXPECT_FALSE(limiter_.CheckRegistrationLimit("10.0.0.1").ok());
  EXPECT_TRUE(limiter_.CheckRegistrationLimit("::1").ok());
  EXPECT_TRUE(limiter_.CheckRegistrationLimit("10.0.0.10").ok());
  now_ += kHour;
  useUp("10.0.0.2");  // its own window, begun later
}

TEST_F(RegistrationLimiterTest, CleanupDropsEndedWindowsOnly) {
  useUp("ended");
  now_ += 2 * kHour;
  useUp("refused");
  EXPECT_FALSE(limiter_.CheckRegistrationLimit("refused").ok());
  ASSERT_TRUE(limiter_.CheckRegistrationLimit("open").ok());

  now_ += kDay - 2 * kHour;  // "ended" exactly 24 h old: not yet over
  limiter_.CleanupOldAttempts();
  EXPECT_EQ(limiter_.sizeForTest(), 3u);

  now_ += 1;
  limiter_.CleanupOldAttempts();
  EXPECT_EQ(limiter_.sizeForTest(), 2u);
  // "refused" kept its entry and so its refusal; "ended" starts afresh.
  EXPECT_FALSE(limiter_.CheckRegistrationLimit("refused").ok());
  useUp("ended");
  EXPECT_FALSE(limiter_.CheckRegistrationLimit("ended").ok());
}

}  // namespace registration

namespace login {

constexpr int64_t kSecond = 1000LL * 1000 * 1000;
constexpr int64_t kMinute = 60 * kSecond;
const std::string kRefusal = "too many failed login attempts, try again in ";

class LoginLimiterTest : public ::testing::Test {
 protected:
  int64_t now_ = 1'000'000 * kMinute;
  LoginLimiter limiter_{[this] { return now_; }};

  // n logins that are tried and fail.
  void fail(const std::string& ip, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(limiter_.checkLoginLimit(ip).ok()) << i;
  }
};

TEST_F(LoginLimiterTest, TenFailuresRefuseTheRestOfTheWindow) {
  fail("10.0.0.1", 10);
  EXPECT_EQ(limiter_.checkLoginLimit("10.0.0.1").message(), kRefusal + "15m0s");
  EXPECT_TRUE(limiter_.checkLoginLimit("10.0.0.1").is(StatusCode::kRateLimited));
  now_ += 5 * kMinute + kSecond / 4;
  EXPECT_EQ(limiter_.checkLoginLimit("10.0.0.1").message(), kRefusal + "9m59.75s");
  now_ += 10 * kMinute - kSecond / 4;  // exactly 15 minutes after the first: still refused
  EXPECT_EQ(limiter_.checkLoginLimit("10.0.0.1").message(), kRefusal + "0s");
  now_ += 1;
  fail("10.0.0.1", 10);  // a new window
  EXPECT_FALSE(limiter_.checkLoginLimit("10.0.0.1").ok());
  // Other addresses are counted apart.
  fail("10.0.0.2", 10);
  fail("::1", 1);
}

TEST_F(LoginLimiterTest, RefundedAttemptsDoNotCountAndFailuresStay) {
  // Logins that succeed, however many, leave room for ten failures.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(limiter_.checkLoginLimit("10.0.0.1").ok());
    limiter_.refundLoginAttempt("10.0.0.1");
  }
  EXPECT_EQ(limiter_.sizeForTest(), 0u) << "nothing left to count, nothing kept";
  fail("10.0.0.1", 9);
  // A success between failures does not wipe them.
  ASSERT_TRUE(limiter_.checkLoginLimit("10.0.0.1").ok());
  limiter_.refundLoginAttempt("10.0.0.1");
  fail("10.0.0.1", 1);
  EXPECT_FALSE(limiter_.checkLoginLimit("10.0.0.1").ok());
  // Ten logins in flight at once use up the window before any has failed.
  fail("10.0.0.2", 10);
  EXPECT_FALSE(limiter_.checkLoginLimit("10.0.0.2").ok());
  limiter_.refundLoginAttempt("10.0.0.2");
  EXPECT_TRUE(limiter_.checkLoginLimit("10.0.0.2").ok());
  // A refund for an address with nothing counted changes nothing.
  limiter_.refundLoginAttempt("10.0.0.9");
  EXPECT_EQ(limiter_.sizeForTest(), 2u);
}

TEST_F(LoginLimiterTest, CleanupDropsEndedWindowsOnly) {
  fail("ended", 10);
  now_ += 5 * kMinute;
  fail("refused", 10);
  fail("open", 1);
  now_ += 10 * kMinute;  // "ended" exactly 15 minutes old: not yet over
  limiter_.CleanupOldAttempts();
  EXPECT_EQ(limiter_.sizeForTest(), 3u);
  now_ += 1;
  limiter_.CleanupOldAttempts();
  EXPECT_EQ(limiter_.sizeForTest(), 2u);
  EXPECT_FALSE(limiter_.checkLoginLimit("refused").ok());
  fail("ended", 10);
}

}  // namespace login

namespace account {

constexpr int64_t kMilli = 1000LL * 1000;
const std::string kRefusal = "too many logins to this account, try again in ";

TEST(AccountLoginLimiterTest, FiveLoginsASecondPerAccount) {
  int64_t now = 1'000'000'000'000'000;
  AccountLoginLimiter limiter{[&] { return now; }};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.checkAccountLogin(7).ok()) << i;
  now += 400 * kMilli;
  EXPECT_EQ(limiter.checkAccountLogin(7).message(), kRefusal + "600ms");
  EXPECT_TRUE(limiter.checkAccountLogin(7).is(StatusCode::kRateLimited));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.checkAccountLogin(8).ok()) << "apart, " << i;
  now += 600 * kMilli + 1;
  EXPECT_TRUE(limiter.checkAccountLogin(7).ok()) << "a new window";
  limiter.CleanupOldAttempts();
  EXPECT_EQ(limiter.sizeForTest(), 2u);
  now += 400 * kMilli;
  limiter.CleanupOldAttempts();
  EXPECT_EQ(limiter.sizeForTest(), 1u) << "account 8's window is over";
}

}  // namespace account

}  // namespace
}  // namespace fernwick
