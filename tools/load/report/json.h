// Just enough JSON for the load generator: quoting strings it writes, and
// reading back result lines and Google Benchmark output. Plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernwick::bench {

struct Json {
  struct Member;
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> items;                           // Array
  std::vector<Member> members;                       // Object, in input order

  // The member named `key` of an object, or null when absent.
  const Json* find(std::string_view key) const;
  std::optional<double> numberAt(std::string_view key) const;
  std::string stringAt(std::string_view key) const;
};

struct Json::Member {
  std::string first;
  Json second;
};

// Parses one JSON text; nullopt when it is not valid JSON.
std::optional<Json> parseJson(std::string_view text);

// `s` as a JSON string literal, quotes included (appendJsonString's form).
std::string jsonQuote(std::string_view s);

}  // namespace fernwick::bench
