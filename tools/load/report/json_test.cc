#include "tools/load/report/json.h"

#include <gtest/gtest.h>

#include <string>

namespace fernwick::bench {
namespace {

// What the reader refuses: texts that are not JSON, though a lenient reader
// takes them. A result line like these is skipped, never half read.
TEST(ParseJson, RefusesWhatIsNotJson) {
  const std::string notJson[] = {
      "",          "{",      "[1,]",      "{\"a\":1,}",  "{'a':1}",
      "{a:1}",     "01",     "+1",        ".5",          "1.",
      "0x10",      "-",      "tru",       "nul",         "\"tab\there\"",
      "\"\\x41\"", "\"open", "[1] [2]",   "{} x",        "/* c */ {}",
      "{\"a\" 1}", "[1 2]",  "\"\\u12\"", "\"bad\xff\"", std::string("\"nul\0\"", 6),
  };
  for (const std::string& text : notJson) EXPECT_FALSE(parseJson(text).has_value()) << text;
}

TEST(ParseJson, ReadsResultLinesAndBenchmarkOutput) {
  auto j = parseJson(
      " {\"mode\":\"compare\",\"server\":{\"tick_p99_ms\":12.5,\"players\":5000,\"cpu\":null},"
      "\"name\":\"Zo\\u00eb \\ud83d\\ude42\",\"benchmarks\":[{\"real_time\":-1.5e3}],\"ok\":true}\n");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(stringAt(*j, "mode"), "compare");
  EXPECT_EQ(stringAt(*j, "name"), "Zo\xc3\xab \xf0\x9f\x99\x82");
  const Json* server = find(*j, "server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(numberAt(*server, "tick_p99_ms"), 12.5);
  EXPECT_EQ(numberAt(*server, "players"), 5000);
  EXPECT_EQ(numberAt(*server, "cpu"), std::nullopt) << "null is no number";
  EXPECT_EQ(numberAt(*j, "mode"), std::nullopt) << "a string is no number";
  EXPECT_EQ(stringAt(*j, "ok"), "") << "a bool is no string";
  EXPECT_EQ(find(*j, "absent"), nullptr);
  const Json* list = find(*j, "benchmarks");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(numberAt(list->at(0), "real_time"), -1500);
  // Members of what is no object are absent, not an error.
  EXPECT_EQ(find(*list, "real_time"), nullptr);
  EXPECT_EQ(stringAt(Json("text"), "mode"), "");
}

}  // namespace
}  // namespace fernwick::bench
