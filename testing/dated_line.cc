/*
 * Checks a log line against a fixed pattern and number ranges, then cuts it in two; the outputs
 * are written only after all the checks have passed.
 */
#include "testing/dated_line.h"

namespace fernwick::test {

bool splitDatedLine(std::string_view line, std::string* stamp, std::string* message) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // kShape is 20 characters and the newline one more, so the shortest line accepted has 21, with
  // an empty message.
  if (line.size() < kShape.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at) { return (line[at] - '0') * 10 + (line[at + 1] - '0'); };
  int month = num(5), day = num(8), hour = num(11), minute = num(14), second = num(17);
  // Second 60 passes, as in a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::string_view rest = line.substr(kShape.size(), line.size() - kShape.size() - 1);
  if (rest.find('\n') != std::string_view::npos) return false;
  if (stamp) *stamp = std::string(line.substr(0, kShape.size() - 1));
  if (message) *message = std::string(rest);
  return true;
}

}  // namespace fernwick::test
