/*
 * Writes a report as one flat JSON object, reads it back, and joins two reports with the ratios of
 * their figures. The metric list governs both ways: it sets the order in which values are written,
 * and a number under a key it does not know is neither written nor read. A null is read back as a
 * present key without a value.
 */
#include "tools/load/report/report.h"

#include "tools/load/report/metrics.h"

namespace fernwick::bench {

std::string toJson(const Report& r) {
  std::string out = "{";
  for (const auto& [k, v] : r.info) out += jsonQuote(k) + ":" + jsonQuote(v) + ",";
  for (const auto& m : metrics()) {
    auto it = r.values.find(m.key);
    if (it != r.values.end()) out += jsonQuote(m.key) + ":" + numberJson(it->second) + ",";
  }
  // These two members close every report, so the comma left after the last info or value always
  // has a member behind it.
  out += "\"failures\":" + countsJson(r.failures) + ",\"drops\":" + countsJson(r.drops) + "}";
  return out;
}

Report reportFromJson(const Json& j) {
  Report r;
  if (!j.is_object()) return r;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) r.info[k] = v.get<std::string>();
    if (findMetric(k) == nullptr) continue;
    if (v.is_number()) r.values[k] = v.get<double>();
    if (v.is_null()) r.values[k] = std::nullopt;
  }
  r.failures = countsFromJson(find(j, "failures"));
  r.drops = countsFromJson(find(j, "drops"));
  return r;
}

std::string pairJson(const std::string& mode, const std::string& nameA, const Report& a,
                     const std::string& nameB, const Report& b) {
  std::string ratio = "{";
  for (const auto& m : metrics()) {
    // A key that only b has gets no ratio; one that only a has still gets an entry, worked out
    // from an empty second figure.
    if (!m.ratio || !a.values.count(m.key)) continue;
    if (ratio.size() > 1) ratio += ",";
    ratio += jsonQuote(m.key) + ":" + numberJson(ratioOf(a.get(m.key), b.get(m.key)));
  }
  ratio += "}";
  std::string scenario = a.info.count("scenario") ? a.info.at("scenario") : "";
  return "{\"mode\":" + jsonQuote(mode) + ",\"scenario\":" + jsonQuote(scenario) + "," + jsonQuote(nameA) +
         ":" + toJson(a) + "," + jsonQuote(nameB) + ":" + toJson(b) + ",\"ratio\":" + ratio + "}";
}

std::string comparisonJson(const Report& server, const Report& floor) {
  return pairJson("compare", "server", server, "floor", floor);
}

}  // namespace fernwick::bench
