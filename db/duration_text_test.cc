/*
 * Checks durationText against exact strings, with rows on both sides of several unit changes and
 * at both ends of int64_t.
 */
#include "db/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fernwick::db {
namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;

// The magnitude picks the unit: 999999 ns is still 999.999µs, 1000000 is 1ms. From a minute up the
// smaller units are written even when zero, as in 1h0m0s. INT64_MIN has no positive int64_t
// counterpart, so its row covers the unsigned negation.
TEST(DurationText, Table) {
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {800, "800ns"},
      {999, "999ns"},
      {kUs, "1\xC2\xB5s"},
      {12 * kUs + 500, "12.5\xC2\xB5s"},
      {999 * kUs + 999, "999.999\xC2\xB5s"},
      {kMs, "1ms"},
      {999 * kMs + 500 * kUs, "999.5ms"},
      {kMs + 1, "1.000001ms"},
      {kS, "1s"},
      {kS + 1, "1.000000001s"},
      {59 * kS + 999 * kMs, "59.999s"},
      {61 * kS, "1m1s"},
      {59 * kM + 250 * kMs, "59m0.25s"},
      {3600 * kS, "1h0m0s"},
      {kH + 1, "1h0m0.000000001s"},
      {23 * kH, "23h0m0s"},
      {24 * kH - 500 * kMs, "23h59m59.5s"},
      {22 * kH + 59 * kM + 59 * kS + 999871234, "22h59m59.999871234s"},
      {24 * kH, "24h0m0s"},
      {1000 * kH, "1000h0m0s"},  // hours never fold into days
      {-1500 * kMs, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  // Compares characters, not pointers, since durationText returns a std::string.
  for (const auto& c : cases) EXPECT_EQ(durationText(c.nanos), c.text) << c.nanos;
}

}  // namespace
}  // namespace fernwick::db
