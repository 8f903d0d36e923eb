// The figures a report may hold: their keys, labels and decimals in the order
// tables list them, and how a figure, a ratio or a count is written for people
// and in JSON. For the report's own files; plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/load/report/json.h"
#include "tools/load/report/report.h"

namespace fernwick::bench {

struct MetricInfo {
  std::string key;
  std::string label;
  int decimals;
  bool ratio;  // worth a server/floor ratio (not a setting or a count of the setup)
};

// The figures that a run with bots on both transports also gives for the bots
// of each, under the key with "tcp_" or "ws_" in front.
inline constexpr const char* kPerTransport[] = {
    "bots_online",         "handshake_failures",  "handshake_p99_ms",    "tick_spread_p50_ms",
    "tick_spread_p99_ms",  "snapshot_gap_p99_ms", "ticks_missed",        "bots_without_snapshot",
    "bots_dropped",        "move_visible_p50_ms", "move_visible_p99_ms", "moves_seen",
    "snapshot_bytes_mean",
};

// All figures, in the order tables list them: those of all bots, then those
// of each transport's bots.
const std::vector<MetricInfo>& metrics();
// The figure named key, or null.
const MetricInfo* findMetric(const std::string& key);

// A figure with its decimals; "-" when absent.
std::string formatValue(const std::string& key, std::optional<double> v);
// a / b, absent when either is or b is 0.
std::optional<double> ratioOf(std::optional<double> a, std::optional<double> b);
std::string formatRatio(std::optional<double> r);
// "3 x \"text\"; 1 x \"other\"": counts by text.
std::string mapText(const std::map<std::string, int64_t>& m);
// A markdown section with every figure of two runs and their ratio a/b.
std::string sideBySide(const std::string& title, const Report& a, const Report& b, const std::string& nameA,
                       const std::string& nameB);

// A figure in JSON: null when absent or not finite, whole numbers without
// decimals, others with four.
std::string numberJson(std::optional<double> v);
// Counts by text as a JSON object, and back (null: none).
std::string countsJson(const std::map<std::string, int64_t>& m);
std::map<std::string, int64_t> countsFromJson(const Json* j);

}  // namespace fernwick::bench
