// Percent-decoding of a request's path, the first step between a path and
// the web root's files.
#include "server/web/static_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"

namespace fernwick {
namespace {

TEST(PercentDecode, EachEscapeIsDecodedOnceAndTheRestKept) {
  struct Case {
    std::string path;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/index.html", "/index.html"},
      {"/%70rotobuf.js", "/protobuf.js"},
      {"/%2e%2E/secret", "/../secret"},  // either case of hex digit; the caller refuses ".."
      {"/a%2Fb", "/a/b"},
      {"/%2541", "/%41"},  // decoded once: the % it makes starts no escape
      {"/a+b", "/a+b"},    // a path is no form: + stays +
      {"/%00", std::string("/\0", 2)},
      {"/%ff%C3%A9", "/\xFF\xC3\xA9"},
      {"%41%42%43", "ABC"},
  };
  for (const auto& c : cases) {
    auto decoded = percentDecode(c.path);
    ASSERT_TRUE(decoded.ok()) << c.path << ": " << decoded.status().message();
    EXPECT_EQ(*decoded, c.decoded) << c.path << " gave " << test::toHex(*decoded);
  }
}

// A % must be followed by two hex digits, at the end of the path as well.
TEST(PercentDecode, AnEscapeWithoutTwoHexDigitsFails) {
  for (const std::string path :
       {"%", "/%", "/a%4", "/%zz", "/%4g", "/%g4", "/%%41", "/% 41", "/%-1", "/ok%"}) {
    auto decoded = percentDecode(path);
    ASSERT_FALSE(decoded.ok()) << path << " gave " << test::toHex(*decoded);
    EXPECT_EQ(decoded.status().code(), StatusCode::kInvalidArgument) << path;
    EXPECT_EQ(decoded.status().message(), "malformed percent-encoding in the path") << path;
  }
}

}  // namespace
}  // namespace fernwick
