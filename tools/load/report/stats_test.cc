/*
 * Checks percentile against a table of small sets worked out by hand, and sends a report through
 * its JSON line and back.
 */
#include "tools/load/report/stats.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tools/load/report/json.h"
#include "tools/load/report/report.h"

namespace fernwick::bench {
namespace {

// The sample at rank r is r itself, so a wanted value reads as the rank that was picked.
std::vector<int64_t> oneTo(int n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}

TEST(Percentile, NearestRank) {
  struct Case {
    std::vector<int64_t> samples;
    double p;
    std::optional<int64_t> want;
  };
  // An even count is not averaged: the 50th percentile of {1, 2} has rank 1 and is 1. For {9, 9,
  // 9, 1} at 25 the rank is also 1, which is the smallest sample only after sorting.
  const std::vector<Case> cases = {
      {{}, 50, std::nullopt},   {{5}, 50, 5},          {{5}, 99, 5},
      {{1, 2}, 50, 1},          {{3, 1, 2}, 50, 2},    {{3, 1, 2}, 100, 3},
      {oneTo(100), 50, 50},     {oneTo(100), 99, 99},  {oneTo(1000), 99, 990},
      {oneTo(1000), 99.9, 999}, {{9, 9, 9, 1}, 25, 1},
  };
  // Copied because percentile sorts its argument and the table is const.
  for (auto c : cases) {
    EXPECT_EQ(percentile(c.samples, c.p), c.want) << "p" << c.p << " of " << c.samples.size() << " samples";
  }
}

// A result survives the trip through its JSON line, failure texts with quotes,
// newlines and non-ASCII letters included; missing figures stay missing.
TEST(Report, JsonRoundTrip) {
  Report r;
  r.info["mode"] = "server";
  r.info["scenario"] = "N=5000";
  r.values["bots"] = 5000;
  r.values["handshake_p99_ms"] = 181.25;
  // Comparing the maps at the end checks the key too: it has to come back present and empty, not
  // vanish.
  r.values["tick_spread_p99_ms"] = std::nullopt;
  r.failures["registration limit reached for this IP. Please try again in 23h59m59.5s"] = 3;
  r.failures["say \"hi\"\n\\ to Zoë"] = 1;
  r.drops["closed by server"] = 2;

  auto j = parseJson(toJson(r));
  ASSERT_TRUE(j.has_value());
  Report back = reportFromJson(*j);
  EXPECT_EQ(back.info, r.info);
  EXPECT_EQ(back.values, r.values);
  EXPECT_EQ(back.failures, r.failures);
  EXPECT_EQ(back.drops, r.drops);
}

}  // namespace
}  // namespace fernwick::bench
