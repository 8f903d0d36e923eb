// The load tool's JSON: its result lines and Google Benchmark's output read
// back with nlohmann-json, and strings quoted as the server quotes them.
// Plain functions on values, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fernwick::bench {

using Json = nlohmann::json;

// Parses one JSON text; nullopt when it is not valid JSON.
std::optional<Json> parseJson(std::string_view text);

// The member named key of an object; null when j is no object or lacks it.
const Json* find(const Json& j, std::string_view key);
// The member named key when it is a number (a string when it is a string).
std::optional<double> numberAt(const Json& j, std::string_view key);
std::string stringAt(const Json& j, std::string_view key);

// `s` as a JSON string literal, quotes included (appendJsonString's form).
std::string jsonQuote(std::string_view s);

}  // namespace fernwick::bench
