/*
 * Holds the table of known figures and turns figures, ratios and counts into text. metrics()
 * extends the table once with the per-transport figures; findMetric, formatValue and sideBySide
 * work from that list, so a figure's label, decimals and place in the tables are all set by its
 * entry in kMetrics. Figures travel as optionals: an absent one becomes "-" in markdown and null
 * in JSON, and ratioOf passes the absence on. countsFromJson reads back what countsJson writes.
 */
#include "tools/load/report/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace fernwick::bench {
namespace {

// Every figure of all bots, in the order tables list them.
const MetricInfo kMetrics[] = {
    {"bots", "bots", 0, false},
    {"seconds", "moving phase (s)", 0, false},
    {"chat_every", "chat every K ticks", 0, false},
    {"inflight", "handshakes in flight", 0, false},
    {"client_threads", "client threads", 0, false},
    {"writer_threads", "floor writer threads", 0, false},
    {"bots_online", "bots welcomed", 0, false},
    {"handshake_failures", "handshake failures", 0, true},
    {"handshakes_per_s", "handshakes/s", 0, true},
    {"handshake_p50_ms", "handshake p50 (ms)", 2, true},
    {"handshake_p99_ms", "handshake p99 (ms)", 2, true},
    {"handshake_max_ms", "handshake max (ms)", 2, true},
    {"server_cpu_per_s_handshakes", "server CPU s/s, handshakes", 3, true},
    {"tick_spread_p50_ms", "tick spread p50 (ms)", 2, true},
    {"tick_spread_p99_ms", "tick spread p99 (ms)", 2, true},
    {"tick_spread_max_ms", "tick spread max (ms)", 2, true},
    {"ticks_measured", "ticks measured", 0, false},
    {"snapshot_gap_p50_ms", "snapshot gap p50 (ms)", 2, true},
    {"snapshot_gap_p99_ms", "snapshot gap p99 (ms)", 2, true},
    {"snapshot_gap_max_ms", "snapshot gap max (ms)", 2, true},
    {"ticks_missed", "ticks missed (sum of gaps)", 0, true},
    {"tick_numbers_absent", "tick numbers no bot got", 0, true},
    {"tick_repeats", "tick number repeated", 0, true},
    {"bots_without_snapshot", "bots without a snapshot", 0, true},
    {"bots_dropped", "connections lost while moving", 0, true},
    {"move_visible_p50_ms", "move to visible p50 (ms)", 2, true},
    {"move_visible_p99_ms", "move to visible p99 (ms)", 2, true},
    {"moves_sent", "moves sent", 0, false},
    {"moves_seen", "moves seen", 0, true},
    {"chats_sent", "chats sent", 0, false},
    {"snapshot_bytes_mean", "snapshot size, mean (bytes)", 0, true},
    {"players_per_snapshot", "players per snapshot, mean", 1, true},
    {"chat_lines_per_snapshot", "chat lines per snapshot, mean", 1, true},
    {"received_mb_per_s", "received (MB/s)", 1, true},
    {"server_cpu_per_s", "server CPU s/s", 3, true},
    {"server_cpu_ms_per_tick", "server CPU per tick (ms)", 1, true},
    {"server_rss_before_mb", "server RSS before (MB)", 1, true},
    {"server_rss_after_mb", "server RSS after (MB)", 1, true},
    {"server_rss_per_client_kb", "server RSS per client (KB)", 1, true},
    {"client_cpu_per_s", "load generator CPU s/s", 3, true},
    {"storm_dropped", "bots that dropped before the storm", 0, false},
    {"positions_on_disk_s", "their positions all on disk after (s)", 2, true},
};

// Used for both key and label: handshake_p99_ms appears again as tcp_handshake_p99_ms, labelled
// "tcp: handshake p99 (ms)".
constexpr const char* kTransportPrefixes[] = {"tcp", "ws"};

}  // namespace

// All figures, in the order tables list them: those of all bots, then those
// of each transport's bots.
const std::vector<MetricInfo>& metrics() {
  // Built on the first call, which C++ makes thread-safe for a local static, and never changed
  // after, so the pointers findMetric returns stay valid.
  static const std::vector<MetricInfo> kAll = [] {
    std::vector<MetricInfo> v(std::begin(kMetrics), std::end(kMetrics));
    for (const char* prefix : kTransportPrefixes) {
      for (const char* key : kPerTransport) {
        for (const auto& m : kMetrics) {
          // The copy keeps the decimals and the ratio flag of the figure it comes from. A key in
          // kPerTransport without an entry in kMetrics adds nothing, and no error tells of it.
          if (m.key == key)
            v.push_back(
                {std::string(prefix) + "_" + key, std::string(prefix) + ": " + m.label, m.decimals, m.ratio});
        }
      }
    }
    return v;
  }();
  return kAll;
}

const MetricInfo* findMetric(const std::string& key) {
  for (const auto& m : metrics()) {
    if (key == m.key) return &m;
  }
  return nullptr;
}

std::string formatValue(const std::string& key, std::optional<double> v) {
  if (!v) return "-";
  const MetricInfo* m = findMetric(key);
  // A key that is not in the list gets two decimals.
  return fmt::format("{:.{}f}", *v, m ? m->decimals : 2);
}

std::optional<double> ratioOf(std::optional<double> a, std::optional<double> b) {
  // A zero divisor gives no ratio, so the table shows "-" and not an infinity.
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

std::string formatRatio(std::optional<double> r) { return r ? fmt::format("{:.2f}", *r) : "-"; }

std::string mapText(const std::map<std::string, int64_t>& m) {
  std::string out;
  // Entries come in the map's key order, not by count.
  for (const auto& [k, v] : m) out += fmt::format("{}{} x \"{}\"", out.empty() ? "" : "; ", v, k);
  return out;
}

std::string sideBySide(const std::string& title, const Report& a, const Report& b, const std::string& nameA,
                       const std::string& nameB) {
  std::string md = fmt::format("\n## {}\n\n| figure | {} | {} | {}/{} |\n|---|---:|---:|---:|\n", title,
                               nameA, nameB, nameA, nameB);
  for (const auto& m : metrics()) {
    // A figure that neither run has gets no row; one that a single run has shows "-" for the
    // other.
    if (!a.values.count(m.key) && !b.values.count(m.key)) continue;
    // The last cell is blank for settings and setup counts, but "-" where a ratio is wanted and
    // cannot be formed.
    md += fmt::format("| {} | {} | {} | {} |\n", m.label, formatValue(m.key, a.get(m.key)),
                      formatValue(m.key, b.get(m.key)),
                      m.ratio ? formatRatio(ratioOf(a.get(m.key), b.get(m.key))) : "");
  }
  return md;
}

std::string numberJson(std::optional<double> v) {
  // JSON has no way to write NaN or infinity.
  if (!v || !std::isfinite(*v)) return "null";
  // Below 1e15 a double still holds whole numbers exactly. 5000.0 prints as 5000, while 12.34567
  // falls through and prints as 12.3457.
  if (*v == std::floor(*v) && std::fabs(*v) < 1e15) return fmt::format("{:.0f}", *v);
  return fmt::format("{:.4f}", *v);
}

std::string countsJson(const std::map<std::string, int64_t>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // Anything beyond the opening brace means that an entry has already been written.
    if (out.size() > 1) out += ",";
    out += jsonQuote(k) + ":" + std::to_string(v);
  }
  return out + "}";
}

std::map<std::string, int64_t> countsFromJson(const Json* j) {
  std::map<std::string, int64_t> m;
  if (j == nullptr || !j->is_object()) return m;
  // An entry that is not a number keeps its key with a count of 0; a fraction is cut, so 7.9 gives
  // 7.
  for (const auto& [k, v] : j->items()) m[k] = v.is_number() ? static_cast<int64_t>(v.get<double>()) : 0;
  return m;
}

}  // namespace fernwick::bench
