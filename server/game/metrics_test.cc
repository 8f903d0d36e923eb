#include "server/game/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>

namespace fernwick {
namespace {

using std::chrono::milliseconds;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMilli = 1'000'000;

// Every duration lands in a bucket whose middle is within 1/32 of it, and
// longer durations never land in earlier buckets.
TEST(RecentDurations, BucketsHoldEachDurationWithinThreePercent) {
  size_t last = 0;
  for (double v = 1; v < std::ldexp(1.0, 40); v = v * 1.003 + 1) {
    auto nanos = static_cast<int64_t>(v);
    size_t bucket = RecentDurations::bucketOf(nanos);
    ASSERT_LT(bucket, RecentDurations::kBuckets);
    ASSERT_GE(bucket, last) << nanos;
    last = bucket;
    double middle = RecentDurations::middleOf(bucket);
    ASSERT_LE(std::abs(middle - static_cast<double>(nanos)), static_cast<double>(nanos) / 32) << nanos;
  }
  // Past the last bucket everything counts in it; nothing counts below 0.
  EXPECT_EQ(RecentDurations::bucketOf(INT64_MAX), RecentDurations::kBuckets - 1);
  EXPECT_EQ(RecentDurations::bucketOf(-5), 0u);
}

TEST(RecentDurations, PercentilesCoverTheLastMinuteOnly) {
  std::atomic<int64_t> now{1000 * kSecond};
  RecentDurations recent([&] { return now.load(); });
  const double qs[] = {0.5, 0.99, 1.0};
  EXPECT_EQ(recent.percentiles(qs), (std::vector<double>{0, 0, 0})) << "none recorded";

  // 1 ms to 50 ms now, 51 ms to 100 ms half a minute later.
  for (int ms = 1; ms <= 100; ++ms) {
    if (ms == 51) now += 30 * kSecond;
    recent.record(ms * kMilli);
  }
  auto near = [](double got, double wantMs) {
    return std::abs(got - wantMs * kMilli) <= wantMs * kMilli / 32;
  };
  auto p = recent.percentiles(qs);
  EXPECT_TRUE(near(p[0], 50) && near(p[1], 99) && near(p[2], 100)) << p[0] << " " << p[1] << " " << p[2];

  // 61 s after the first half: only the second is left.
  now += 31 * kSecond;
  p = recent.percentiles(qs);
  EXPECT_TRUE(near(p[0], 75) && near(p[1], 100) && near(p[2], 100)) << p[0] << " " << p[1] << " " << p[2];
  now += 30 * kSecond;
  EXPECT_EQ(recent.percentiles(qs), (std::vector<double>{0, 0, 0}));
}

// A bucket counts durations up to and including its bound; what lies past
// the last bound counts only in +Inf.
TEST(DurationHistogram, BoundsAreInclusiveAndTheRestGoesToInf) {
  DurationHistogram h({0.001, 0.01});
  for (int64_t nanos : {int64_t{0}, kMilli, kMilli + 1, 10 * kMilli, 10 * kMilli + 1, 5 * kSecond})
    h.record(nanos);
  auto counts = h.read();
  EXPECT_EQ(counts.counts, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(counts.count(), 6u);
  EXPECT_NEAR(counts.sumSeconds, 5.0 + 0.001 * 2 + 0.01 * 2 + 2e-9, 1e-9);
}

class MetricsTest : public ::testing::Test {
 protected:
  std::atomic<int64_t> now_{5000 * kSecond};
  Metrics metrics_{[this] { return now_.load(); }, milliseconds(600)};

  void tick() { metrics_.tickDone(now_.load(), 1, 0, 0, nullptr); }
};

// The tick is on time until it misses three firings in a row; one tick on
// time clears the count.
TEST_F(MetricsTest, HealthFollowsFiringsMissedInARow) {
  struct Case {
    const char* what;
    std::vector<uint64_t> missed;  // per tick, in order
    uint64_t inRow;
    bool healthy;
  };
  const Case cases[] = {
      {"every tick on time", {0, 0, 0}, 0, true},
      {"two late ticks, one firing each", {1, 1}, 2, true},
      {"a tick that ran three periods", {3}, 3, false},
      {"two ticks add up to three", {2, 1}, 3, false},
      {"one on time in between clears them", {2, 0, 2}, 2, true},
      {"back on time after a long one", {5, 0}, 0, true},
  };
  for (const Case& c : cases) {
    Metrics metrics([this] { return now_.load(); }, milliseconds(600));
    for (uint64_t m : c.missed) {
      metrics.tickDone(now_.load(), 1, 0, 0, nullptr);
      metrics.firingsMissed(m);
    }
    auto f = metrics.read();
    EXPECT_EQ(f.missedInRow, c.inRow) << c.what;
    EXPECT_EQ(f.healthy, c.healthy) << c.what;
  }
}

// A tick that never ends shows too: three periods without one finished.
TEST_F(MetricsTest, AStuckTickIsUnhealthyAfterThreePeriods) {
  metrics_.serving();
  now_ += 3 * 600 * kMilli;
  EXPECT_TRUE(metrics_.read().healthy) << "three periods exactly";
  now_ += 1;
  auto f = metrics_.read();
  EXPECT_FALSE(f.healthy);
  EXPECT_EQ(f.missedInRow, 0u);
  tick();
  EXPECT_TRUE(metrics_.read().healthy);
}

TEST_F(MetricsTest, MinuteCountsForgetWhatTotalsKeep) {
  metrics_.loginTried(false, true);
  metrics_.loginTried(false, true);
  metrics_.loginTried(false, false);
  metrics_.loginTried(true, true);
  metrics_.loginTried(true, false);
  metrics_.loginTried(true, false);
  metrics_.failedWrite();
  now_ += 30 * kSecond;
  metrics_.loginTried(false, true);

  auto f = metrics_.read();
  EXPECT_EQ(f.logins, 3u);
  EXPECT_EQ(f.loginRefusals, 1u);
  EXPECT_EQ(f.registrations, 1u);
  EXPECT_EQ(f.registrationRefusals, 2u);
  EXPECT_EQ(f.failedWrites, 1u);
  EXPECT_EQ(f.lastMinute.logins, 3u);
  EXPECT_EQ(f.lastMinute.registrationRefusals, 2u);
  EXPECT_EQ(f.lastMinute.failedWrites, 1u);

  now_ += 31 * kSecond;  // the first ones are 61 s old, the last 31 s
  f = metrics_.read();
  EXPECT_EQ(f.lastMinute.logins, 1u);
  EXPECT_EQ(f.lastMinute.loginRefusals + f.lastMinute.registrations + f.lastMinute.registrationRefusals +
                f.lastMinute.failedWrites,
            0u);
  EXPECT_EQ(f.logins, 3u);  // the totals stay
}

TEST_F(MetricsTest, TheTickReportsDurationBytesAndItsPlayerList) {
  auto list = std::make_shared<const std::string>("players");
  int64_t began = now_.load();
  now_ += 7 * kMilli;
  metrics_.tickDone(began, 2'833'333'333, 1200, 3, list);
  metrics_.tickDone(now_.load(), 2'833'333'334, 800, 2, list);
  auto f = metrics_.read();
  EXPECT_EQ(f.ticks, 2u);
  EXPECT_EQ(f.lastTickNumber, 2'833'333'334);
  EXPECT_EQ(f.lastTickFrameBytes, 800u);
  EXPECT_EQ(f.frameBytes, 2000u);
  EXPECT_EQ(f.playersOnline, 2u);
  EXPECT_EQ(f.tickDurations.count(), 2u);
  EXPECT_NEAR(f.tickDurations.sumSeconds, 0.007, 1e-12);
  EXPECT_NEAR(f.tickP99, 7.0 * kMilli, 7.0 * kMilli / 32);
  EXPECT_EQ(metrics_.playerList(), list);
}

TEST_F(MetricsTest, ConnectionsCountWhileOpenByTransport) {
  {
    Metrics::OpenConnection a(metrics_, Framing::kLengthPrefixed);
    Metrics::OpenConnection b(metrics_, Framing::kLengthPrefixed);
    Metrics::OpenConnection c(metrics_, Framing::kWebSocket);
    EXPECT_EQ(metrics_.read().connections, (std::array<int64_t, kFramings>{2, 1}));
  }
  EXPECT_EQ(metrics_.read().connections, (std::array<int64_t, kFramings>{0, 0}));
}

}  // namespace
}  // namespace fernwick
