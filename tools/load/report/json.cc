/*
 * Wraps nlohmann-json so that bad text, absent members and wrong types give empty results instead
 * of exceptions, with numberAt and stringAt both looking members up through find.
 */
#include "tools/load/report/json.h"

#include "common/json_text.h"

namespace fernwick::bench {

std::optional<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const Json* find(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // Points into j, so it is valid only while j is alive and unchanged.
  return it == j.end() ? nullptr : &*it;
}

std::optional<double> numberAt(const Json& j, std::string_view key) {
  const Json* v = find(j, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string stringAt(const Json& j, std::string_view key) {
  const Json* v = find(j, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

}  // namespace fernwick::bench
