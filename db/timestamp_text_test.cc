/*
 * Compares timestampText with exact strings for whole seconds, fractions down to one nanosecond,
 * and both sides of the epoch.
 */
#include "db/timestamp_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fernwick::db {
namespace {

// 2025-03-07 18:04:05 UTC.
constexpr int64_t kMarch7 = 1741370645LL * 1'000'000'000;

// Zeros leading the fraction stay: 120000 ns is .000120000, cut to .00012. Before the epoch,
// seconds round down: -1 is second -1 plus 999999999 ns.
TEST(TimestampText, FractionLosesTrailingZeros) {
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {kMarch7, "2025-03-07 18:04:05+00:00"},
      {kMarch7 + 123456789, "2025-03-07 18:04:05.123456789+00:00"},
      {kMarch7 + 500000000, "2025-03-07 18:04:05.5+00:00"},
      {kMarch7 + 1, "2025-03-07 18:04:05.000000001+00:00"},
      {kMarch7 + 120000, "2025-03-07 18:04:05.00012+00:00"},
      {0, "1970-01-01 00:00:00+00:00"},
      {-1, "1969-12-31 23:59:59.999999999+00:00"},
  };
  // A mismatch prints its nanos to identify the row, and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(timestampText(c.nanos), c.text) << c.nanos;
}

}  // namespace
}  // namespace fernwick::db
