#include "db/duration_text.h"

#include <cstdint>
#include <string>

namespace fernwick::db {

namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// "whole[.fraction]" for value / unit, where unit is 10^digits; the fraction
// loses its trailing zeros and the '.' goes when nothing is left of it.
std::string decimal(uint64_t value, uint64_t unit, int digits) {
  std::string text = std::to_string(value / unit);
  uint64_t fraction = value % unit;
  if (fraction == 0) return text;
  std::string tail(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    tail[static_cast<size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  tail.erase(tail.find_last_not_of('0') + 1);
  return text + "." + tail;
}

}  // namespace

std::string durationText(int64_t nanos) {
  if (nanos == 0) return "0s";
  // The magnitude in unsigned arithmetic, so the most negative value works too.
  const uint64_t u = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string text = nanos < 0 ? "-" : "";
  if (u < kMicro) return text + std::to_string(u) + "ns";
  if (u < kMilli) return text + decimal(u, kMicro, 3) + "\xC2\xB5s";
  if (u < kSecond) return text + decimal(u, kMilli, 6) + "ms";
  if (u >= kHour) text += std::to_string(u / kHour) + "h";
  if (u >= kMinute) text += std::to_string(u % kHour / kMinute) + "m";
  return text + decimal(u % kMinute, kSecond, 9) + "s";
}

}  // namespace fernwick::db
