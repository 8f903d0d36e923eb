/*
 * Turns nanoseconds since the Unix epoch into UTC text, splitting off the fraction before the
 * calendar conversion.
 */
#include "db/timestamp_text.h"

#include <fmt/format.h>

#include <ctime>

namespace fernwick::db {

std::string timestampText(int64_t unixNanos) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t seconds = unixNanos / kNanosPerSecond;
  int64_t nanos = unixNanos % kNanosPerSecond;
  // Division truncates toward zero, so a time before 1970 borrows a second: -1 gives second -1 and
  // 999999999 nanos.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 500000000 leaves "5"; nanos is not 0 here, so a digit always remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "+00:00";
}

}  // namespace fernwick::db
