// Fuzz target: appendEscapedLine, which every log and standard-output line
// goes through with text chosen by clients. Whatever the text, the line has
// one final newline and no control byte a terminal would act on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.h"
#include "fuzz/check.h"
#include "server/wire/codec.h"

namespace {

bool printableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);

  // Lines are appended to a buffer that already holds others.
  const std::string before = "2024/01/02 03:04:05 ";
  std::string out = before;
  fernwick::appendEscapedLine(out, message);

  FUZZ_CHECK(out.compare(0, before.size(), before) == 0, "what the buffer held is untouched");
  std::string_view line = std::string_view(out).substr(before.size());
  FUZZ_CHECK(!line.empty() && line.back() == '\n', "the line ends with a newline");
  line.remove_suffix(1);
  for (unsigned char c : line) {
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, "no control byte but the final newline");
  }
  if (printableAscii(message)) {
    FUZZ_CHECK(line == message, "printable ASCII comes out unchanged");
  }
  // Escapes are ASCII and replace whole characters: a terminal decoding the
  // line as UTF-8 sees no broken sequence that could swallow what follows.
  if (fernwick::isValidUtf8(message)) {
    FUZZ_CHECK(fernwick::isValidUtf8(line), "valid UTF-8 stays valid UTF-8");
  }
  return 0;
}
