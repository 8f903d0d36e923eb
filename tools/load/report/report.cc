#include "tools/load/report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "tools/load/report/stats.h"

namespace fernwick::bench {
namespace {

struct MetricInfo {
  std::string key;
  std::string label;
  int decimals;
  bool ratio;  // worth a server/floor ratio (not a setting or a count of the setup)
};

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

// The figures that a run with bots on both transports also gives for the bots
// of each, under the key with "tcp_" or "ws_" in front.
constexpr const char* kPerTransport[] = {
    "bots_online",         "handshake_failures",  "handshake_p99_ms",    "tick_spread_p50_ms",
    "tick_spread_p99_ms",  "snapshot_gap_p99_ms", "ticks_missed",        "bots_without_snapshot",
    "bots_dropped",        "move_visible_p50_ms", "move_visible_p99_ms", "moves_seen",
    "snapshot_bytes_mean",
};
constexpr const char* kTransportPrefixes[] = {"tcp", "ws"};

// All figures, in the order tables list them: those of all bots, then those
// of each transport's bots.
const std::vector<MetricInfo>& metrics() {
  static const std::vector<MetricInfo> all = [] {
    std::vector<MetricInfo> v(std::begin(kMetrics), std::end(kMetrics));
    for (const char* prefix : kTransportPrefixes) {
      for (const char* key : kPerTransport) {
        for (const auto& m : kMetrics) {
          if (m.key == key) v.push_back({std::string(prefix) + "_" + key, std::string(prefix) + ": " + m.label,
                                         m.decimals, m.ratio});
        }
      }
    }
    return v;
  }();
  return all;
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
  return fmt::format("{:.{}f}", *v, m ? m->decimals : 2);
}

std::optional<double> ratioOf(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

std::string formatRatio(std::optional<double> r) { return r ? fmt::format("{:.2f}", *r) : "-"; }

std::string numberJson(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return "null";
  if (*v == std::floor(*v) && std::fabs(*v) < 1e15) return fmt::format("{:.0f}", *v);
  return fmt::format("{:.4f}", *v);
}

std::string countsJson(const std::map<std::string, int64_t>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ",";
    out += jsonQuote(k) + ":" + std::to_string(v);
  }
  return out + "}";
}

std::map<std::string, int64_t> countsFromJson(const Json* j) {
  std::map<std::string, int64_t> m;
  if (j == nullptr || !j->is_object()) return m;
  for (const auto& [k, v] : j->items()) m[k] = v.is_number() ? static_cast<int64_t>(v.get<double>()) : 0;
  return m;
}

std::optional<double> rate(double count, int64_t ns) {
  if (ns <= 0) return std::nullopt;
  return count / (static_cast<double>(ns) / 1e9);
}

std::string mapText(const std::map<std::string, int64_t>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += fmt::format("{}{} x \"{}\"", out.empty() ? "" : "; ", v, k);
  return out;
}

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// a[i] / b[i] for every run that has both.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (b[i] != 0) out.push_back(a[i] / b[i]);
  }
  return out;
}

// The store's figures of one or more runs of one server, one value per run
// in the order the runs came.
struct StoreFigures {
  std::vector<double> inserts, registrations, settledLogins, stormLogins, onDisk, stormBots;
  std::vector<double> lockHeld, lockLogins, lockLoginFailures, lockLoginMaxMs, lockWrites, lockWritesLocked,
      lockWriteMinS, lockWriteMaxS, lockAfterOk;
  std::string registrationScenario, settledScenario, stormScenario;
};

StoreFigures storeFigures(const std::vector<Json>& lines) {
  StoreFigures f;
  auto push = [](std::vector<double>& to, std::optional<double> v) {
    if (v) to.push_back(*v);
  };
  for (const Json& j : lines) {
    const std::string mode = stringAt(j, "mode");
    if (mode == "sqlite") {
      push(f.inserts, numberAt(j, "inserts_per_s"));
    } else if (mode == "lock") {
      push(f.lockHeld, numberAt(j, "held_s"));
      push(f.lockLogins, numberAt(j, "logins"));
      push(f.lockLoginFailures, numberAt(j, "login_failures"));
      push(f.lockLoginMaxMs, numberAt(j, "login_max_ms"));
      push(f.lockWrites, numberAt(j, "writes"));
      push(f.lockWritesLocked, numberAt(j, "writes_locked"));
      push(f.lockWriteMinS, numberAt(j, "write_min_s"));
      push(f.lockWriteMaxS, numberAt(j, "write_max_s"));
      push(f.lockAfterOk, numberAt(j, "after_ok"));
    } else if (mode == "storm") {
      Report r = reportFromJson(j);
      push(f.stormLogins, r.get("handshakes_per_s"));
      push(f.onDisk, r.get("positions_on_disk_s"));
      push(f.stormBots, r.get("storm_dropped"));
      f.stormScenario = r.info["scenario"];
    } else if (mode == "compare" || mode == "server") {
      const Json* run = mode == "compare" ? find(j, "server") : &j;
      if (run == nullptr) continue;
      Report r = reportFromJson(*run);
      const std::string scenario = mode == "compare" ? stringAt(j, "scenario") : r.info["scenario"];
      if (scenario.starts_with("register-")) {
        push(f.registrations, r.get("handshakes_per_s"));
        f.registrationScenario = scenario;
      } else if (scenario.starts_with("login-")) {
        push(f.settledLogins, r.get("handshakes_per_s"));
        f.settledScenario = scenario;
      }
    }
  }
  return f;
}

std::string lockSentence(const StoreFigures& f) {
  auto held = median(f.lockHeld), logins = median(f.lockLogins), failed = median(f.lockLoginFailures),
       slowest = median(f.lockLoginMaxMs), writes = median(f.lockWrites), locked = median(f.lockWritesLocked),
       lo = median(f.lockWriteMinS), hi = median(f.lockWriteMaxS), after = median(f.lockAfterOk);
  if (!held || !logins || !writes) return "";
  return fmt::format(
      "Another process writing for {:.1f} s (a write transaction it holds open, readers allowed): {:.0f} "
      "logins during it, {:.0f} failed, the slowest **{} ms**; of {:.0f} registrations made during it "
      "{:.0f} failed with \"database is locked\" after **{} to {} s**; afterwards a registration and a "
      "login {}.\n",
      *held, *logins, failed.value_or(0), slowest ? fmt::format("{:.1f}", *slowest) : "-", *writes,
      locked.value_or(0), lo ? fmt::format("{:.2f}", *lo) : "-", hi ? fmt::format("{:.2f}", *hi) : "-",
      after.value_or(0) == 1 ? "worked" : "did not both work");
}

std::string storeParagraphs(const StoreFigures& f) {
  std::string md;
  auto regs = median(f.registrations), inserts = median(f.inserts);
  if (regs && inserts) {
    md += fmt::format(
        "\nRegistrations in a burst ({}): **{:.0f}/s**, **{:.2f}x** the plain autocommit inserts.\n",
        f.registrationScenario, *regs, median(ratios(f.registrations, f.inserts)).value_or(0));
  }
  auto storm = median(f.stormLogins), settled = median(f.settledLogins);
  if (storm && settled) {
    auto onDisk = median(f.onDisk);
    md += fmt::format(
        "\nReconnect storm ({}: every bot dropped at once, then all logged in again at once): **{:.0f} "
        "logins/s**, **{:.2f}x** the settled login burst ({}, {:.0f}/s); the positions of all {:.0f} that "
        "dropped were on disk {}.\n",
        f.stormScenario, *storm, median(ratios(f.stormLogins, f.settledLogins)).value_or(0),
        f.settledScenario, *settled, median(f.stormBots).value_or(0),
        onDisk ? fmt::format("**{:.2f} s** after they dropped", *onDisk)
               : std::string("(not watched or not all)"));
  }
  if (std::string lock = lockSentence(f); !lock.empty()) md += "\n" + lock;
  return md;
}

// A section with every figure of two runs and their ratio a/b.
std::string sideBySide(const std::string& title, const Report& a, const Report& b, const std::string& nameA,
                       const std::string& nameB) {
  std::string md = fmt::format("\n## {}\n\n| figure | {} | {} | {}/{} |\n|---|---:|---:|---:|\n", title, nameA, nameB,
                               nameA, nameB);
  for (const auto& m : metrics()) {
    if (!a.values.count(m.key) && !b.values.count(m.key)) continue;
    md += fmt::format("| {} | {} | {} | {} |\n", m.label, formatValue(m.key, a.get(m.key)),
                      formatValue(m.key, b.get(m.key)), m.ratio ? formatRatio(ratioOf(a.get(m.key), b.get(m.key))) : "");
  }
  return md;
}

// One round of the transports' comparison: the bots all on TCP, then mixed.
struct TransportRound {
  Report tcp, mixed;
};
using RoundRun = Report TransportRound::*;

// A column of a table over the rounds: one run's figure, or the ratio of two.
struct RoundColumn {
  std::string head;
  std::string id;   // names the column's values for the medians and targets
  std::string key;  // the metric whose form its values take; empty for a ratio
  std::function<std::optional<double>(const TransportRound&)> value;
  bool bold = false;  // its median is a target's figure
};

RoundColumn figure(std::string head, std::string id, RoundRun run, std::string key, bool bold = false) {
  return {std::move(head), std::move(id), key, [run, key](const TransportRound& r) { return (r.*run).get(key); },
          bold};
}

// Two figures and the ratio of the second to the first, which the median
// row shows in bold; their values go to id + "_first", "_second", "_ratio".
std::vector<RoundColumn> pairAndRatio(std::string headFirst, std::string headSecond, std::string headRatio,
                                      const std::string& id, RoundRun first, std::string keyFirst, RoundRun second,
                                      std::string keySecond) {
  RoundColumn ratio{std::move(headRatio), id + "_ratio", "",
                    [=](const TransportRound& r) { return ratioOf((r.*second).get(keySecond), (r.*first).get(keyFirst)); },
                    true};
  return {figure(std::move(headFirst), id + "_first", first, keyFirst),
          figure(std::move(headSecond), id + "_second", second, keySecond), std::move(ratio)};
}

std::vector<RoundColumn> join(std::initializer_list<std::vector<RoundColumn>> groups) {
  std::vector<RoundColumn> columns;
  for (const auto& g : groups) columns.insert(columns.end(), g.begin(), g.end());
  return columns;
}

// A markdown table with a row per round and a last one of medians; each
// column's values go to values[id].
std::string roundsTable(const std::vector<TransportRound>& rounds, const std::vector<RoundColumn>& columns,
                        std::map<std::string, std::vector<double>>& values) {
  auto text = [](const RoundColumn& c, std::optional<double> v) {
    return c.key.empty() ? formatRatio(v) : formatValue(c.key, v);
  };
  std::string md = "| round |", rule = "|---|";
  for (const auto& c : columns) {
    md += " " + c.head + " |";
    rule += "---:|";
  }
  md += "\n" + rule + "\n";
  for (size_t i = 0; i < rounds.size(); ++i) {
    md += fmt::format("| {} |", i + 1);
    for (const auto& c : columns) {
      std::optional<double> v = c.value(rounds[i]);
      if (v) values[c.id].push_back(*v);
      md += " " + text(c, v) + " |";
    }
    md += "\n";
  }
  md += "| median |";
  for (const auto& c : columns) {
    std::string m = text(c, median(values[c.id]));
    md += c.bold ? " **" + m + "** |" : " " + m + " |";
  }
  return md + "\n";
}

}  // namespace

std::optional<double> Report::get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::nullopt : it->second;
}

Report makeReport(const LoadConfig& config, const LoadResult& r, const std::string& mode, int writerThreads) {
  Report rep;
  rep.info["mode"] = mode;
  rep.info["target"] = fmt::format("{}:{}", config.host, config.port);
  rep.info["handshake"] = config.login ? "login" : "register";
  rep.info["arrival_clock"] = r.kernelClock ? "kernel" : "user";
  rep.info["transport"] = std::string(transportMixName(config.transport));
  if (!config.label.empty()) rep.info["scenario"] = config.label;
  auto& v = rep.values;
  v["bots"] = config.bots;
  v["seconds"] = config.seconds;
  v["chat_every"] = config.chatEvery;
  v["inflight"] = config.inflight;
  v["client_threads"] = config.threads;
  if (mode == "floor") v["writer_threads"] = writerThreads;
  v["bots_online"] = r.online;
  int64_t failures = 0;
  for (const auto& [k, n] : r.failures) failures += n;
  v["handshake_failures"] = static_cast<double>(failures);
  v["handshakes_per_s"] = rate(r.online, r.handshakeWallNs);
  auto put = [&](const std::string& prefix, std::vector<int64_t> samples) {
    Distribution d = distribution(samples);
    v[prefix + "_p50_ms"] = d.p50Ms;
    v[prefix + "_p99_ms"] = d.p99Ms;
    if (prefix != "move_visible") v[prefix + "_max_ms"] = d.maxMs;
  };
  put("handshake", r.handshakeLatencyNs);
  if (config.seconds > 0) {
    put("tick_spread", r.tickSpreadNs);
    put("snapshot_gap", r.snapshotGapNs);
    put("move_visible", r.moveVisibleNs);
    v["ticks_measured"] = static_cast<double>(r.ticksMeasured);
    v["ticks_missed"] = static_cast<double>(r.ticksMissed);
    v["tick_numbers_absent"] = static_cast<double>(r.tickNumbersAbsent);
    v["tick_repeats"] = static_cast<double>(r.tickRepeats);
    v["bots_without_snapshot"] = static_cast<double>(r.botsWithoutSnapshot);
    int64_t drops = 0;
    for (const auto& [k, n] : r.drops) drops += n;
    v["bots_dropped"] = static_cast<double>(drops);
    v["moves_sent"] = static_cast<double>(r.movesSent);
    v["moves_seen"] = static_cast<double>(r.movesSeen);
    v["chats_sent"] = static_cast<double>(r.chatsSent);
    if (r.framesReceived > 0) {
      double frames = static_cast<double>(r.framesReceived);
      v["snapshot_bytes_mean"] = static_cast<double>(r.bytesReceived) / frames;
      v["players_per_snapshot"] = static_cast<double>(r.playerEntries) / frames;
      v["chat_lines_per_snapshot"] = static_cast<double>(r.chatLinesReceived) / frames;
    }
    v["received_mb_per_s"] = rate(static_cast<double>(r.bytesReceived) / 1e6, r.runNs);
  }
  const TargetSamples& t = r.target;
  v["server_cpu_per_s_handshakes"] = cpuRate(t.beforeConnect, t.handshakeEnd);
  if (config.seconds > 0) {
    v["server_cpu_per_s"] = cpuRate(t.runStart, t.runEnd);
    if (auto c = v["server_cpu_per_s"]) v["server_cpu_ms_per_tick"] = *c * 600;
    v["client_cpu_per_s"] = cpuRate(r.self.runStart, r.self.runEnd);
  }
  if (t.beforeConnect) v["server_rss_before_mb"] = t.beforeConnect->rssKb / 1024;
  const std::optional<ProcSample>& after = config.seconds > 0 ? t.runEnd : t.handshakeEnd;
  if (after) {
    v["server_rss_after_mb"] = after->rssKb / 1024;
    if (t.beforeConnect && r.online > 0) {
      v["server_rss_per_client_kb"] = (after->rssKb - t.beforeConnect->rssKb) / r.online;
    }
  }
  rep.failures = r.failures;
  rep.drops = r.drops;
  if (r.byTransport.size() == 2) {
    // Each transport's own figures beside those of all bots; failures and
    // drops say which transport had them.
    rep.failures.clear();
    rep.drops.clear();
    for (const LoadResult& sub : r.byTransport) {
      const std::string prefix(transportName(sub.transport));
      Report one = makeReport(config, sub, mode, writerThreads);
      for (const char* key : kPerTransport) {
        if (one.values.count(key)) v[prefix + "_" + key] = one.get(key);
      }
      for (const auto& [k, n] : sub.failures) rep.failures[prefix + ": " + k] += n;
      for (const auto& [k, n] : sub.drops) rep.drops[prefix + ": " + k] += n;
    }
  }
  return rep;
}

std::string toJson(const Report& r) {
  std::string out = "{";
  for (const auto& [k, v] : r.info) out += jsonQuote(k) + ":" + jsonQuote(v) + ",";
  for (const auto& m : metrics()) {
    auto it = r.values.find(m.key);
    if (it != r.values.end()) out += jsonQuote(m.key) + ":" + numberJson(it->second) + ",";
  }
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

std::string pairJson(const std::string& mode, const std::string& nameA, const Report& a, const std::string& nameB,
                     const Report& b) {
  std::string ratio = "{";
  for (const auto& m : metrics()) {
    if (!m.ratio || !a.values.count(m.key)) continue;
    if (ratio.size() > 1) ratio += ",";
    ratio += jsonQuote(m.key) + ":" + numberJson(ratioOf(a.get(m.key), b.get(m.key)));
  }
  ratio += "}";
  std::string scenario = a.info.count("scenario") ? a.info.at("scenario") : "";
  return "{\"mode\":" + jsonQuote(mode) + ",\"scenario\":" + jsonQuote(scenario) + "," + jsonQuote(nameA) + ":" +
         toJson(a) + "," + jsonQuote(nameB) + ":" + toJson(b) + ",\"ratio\":" + ratio + "}";
}

std::string comparisonJson(const Report& server, const Report& floor) {
  return pairJson("compare", "server", server, "floor", floor);
}

void printTable(std::FILE* out, const std::vector<const Report*>& reports, const std::vector<std::string>& names) {
  bool pair = reports.size() == 2;
  std::string head = fmt::format("{:<34}", "figure");
  for (const auto& n : names) head += fmt::format(" {:>14}", n);
  if (pair) head += fmt::format(" {:>14}", names[0] + "/" + names[1]);
  fmt::print(out, "{}\n{}\n", head, std::string(head.size(), '-'));
  for (const auto& m : metrics()) {
    bool any = std::any_of(reports.begin(), reports.end(), [&](const Report* r) { return r->values.count(m.key); });
    if (!any) continue;
    std::string line = fmt::format("{:<34}", m.label);
    for (const Report* r : reports) line += fmt::format(" {:>14}", formatValue(m.key, r->get(m.key)));
    if (pair) {
      line += fmt::format(" {:>14}", m.ratio ? formatRatio(ratioOf(reports[0]->get(m.key), reports[1]->get(m.key)))
                                             : "");
    }
    fmt::print(out, "{}\n", line);
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    const Report* r = reports[i];
    fmt::print(out, "{}: arrivals timed by the {} clock\n", names[i],
               r->info.count("arrival_clock") ? r->info.at("arrival_clock") : "?");
    if (!r->failures.empty()) fmt::print(out, "{}: handshake failures: {}\n", names[i], mapText(r->failures));
    if (!r->drops.empty()) fmt::print(out, "{}: connections lost: {}\n", names[i], mapText(r->drops));
  }
}

std::string benchMarkdown(const std::vector<Json>& lines) {
  std::vector<std::pair<Report, Report>> runs;
  std::vector<std::string> scenarios;
  std::optional<double> sqliteRate;
  const Json* microbench = nullptr;
  for (const Json& j : lines) {
    std::string mode = stringAt(j, "mode");
    if (mode == "compare" && find(j, "server") && find(j, "floor")) {
      runs.emplace_back(reportFromJson(*find(j, "server")), reportFromJson(*find(j, "floor")));
      scenarios.push_back(stringAt(j, "scenario"));
    } else if (mode == "sqlite") {
      sqliteRate = numberAt(j, "inserts_per_s");
    } else if (mode == "microbench") {
      microbench = find(j, "output");
    }
  }
  std::string md = "# fernwick load benchmark\n\n";
  md +=
      "Each scenario ran against the real server and then against the floor, a trivial built-in "
      "server that answers handshakes without a database and sends every bot a snapshot frame of "
      "the same size every 600 ms. Ratios are server / floor.\n\n";

  // The summary: one row per scenario, the figures that matter most; the
  // floor and the ratio only where the floor says something.
  struct Column {
    const char* key;
    const char* head;
    bool withFloor;
  };
  const Column summary[] = {
      {"handshakes_per_s", "handshakes/s", false},      {"handshake_failures", "failed", false},
      {"tick_spread_p99_ms", "spread p99 ms", true},     {"snapshot_gap_p99_ms", "gap p99 ms", false},
      {"ticks_missed", "ticks missed", false},           {"move_visible_p99_ms", "move seen p99 ms", true},
      {"server_cpu_ms_per_tick", "CPU ms/tick", true},   {"server_rss_per_client_kb", "RSS KB/client", false},
  };
  md += "| scenario |";
  std::string rule = "|---|";
  for (const auto& c : summary) {
    md += c.withFloor ? fmt::format(" {} | floor | ratio |", c.head) : fmt::format(" {} |", c.head);
    rule += c.withFloor ? "---:|---:|---:|" : "---:|";
  }
  md += "\n" + rule + "\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    md += "| " + scenarios[i] + " |";
    for (const auto& c : summary) {
      auto s = runs[i].first.get(c.key), f = runs[i].second.get(c.key);
      md += c.withFloor ? fmt::format(" {} | {} | {} |", formatValue(c.key, s), formatValue(c.key, f),
                                      formatRatio(ratioOf(s, f)))
                        : fmt::format(" {} |", formatValue(c.key, s));
    }
    md += "\n";
  }
  md += "\nThe floor's handshakes and memory are in the tables per scenario below.\n";
  if (sqliteRate) {
    md += fmt::format("\nPlain SQLite autocommit inserts (same pragmas as the store): **{:.0f}/s**.", *sqliteRate);
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].first.info["handshake"] != "register") continue;
      if (auto h = runs[i].first.get("handshakes_per_s")) {
        md += fmt::format(" Server registrations at {}: {:.0f}/s ({:.0f}% of it).", scenarios[i], *h,
                          100 * *h / *sqliteRate);
      }
    }
    md += "\n";
  }

  md += storeParagraphs(storeFigures(lines));

  for (size_t i = 0; i < runs.size(); ++i) {
    const Report& s = runs[i].first;
    const Report& f = runs[i].second;
    md += sideBySide(scenarios[i], s, f, "server", "floor");
    if (!s.failures.empty()) md += "\nServer handshake failures: " + mapText(s.failures) + "\n";
    if (!s.drops.empty()) md += "\nServer connections lost: " + mapText(s.drops) + "\n";
    if (!f.failures.empty()) md += "\nFloor handshake failures: " + mapText(f.failures) + "\n";
  }

  if (microbench != nullptr) {
    md += "\n## Micro-benchmarks\n\n";
    const Json* list = find(*microbench, "benchmarks");
    if (list == nullptr) {
      md += "(output not readable)\n";
    } else {
      md += "| benchmark | time | CPU | unit | iterations |\n|---|---:|---:|---|---:|\n";
      for (const Json& b : list->is_array() ? *list : Json::array()) {
        md += fmt::format("| {} | {:.1f} | {:.1f} | {} | {:.0f} |\n", stringAt(b, "name"),
                          numberAt(b, "real_time").value_or(0), numberAt(b, "cpu_time").value_or(0),
                          stringAt(b, "time_unit"), numberAt(b, "iterations").value_or(0));
      }
    }
  }
  return md;
}

std::string lockProbeText(const LockProbeResult& r) {
  std::vector<int64_t> ns;
  for (double sec : r.loginSeconds) ns.push_back(static_cast<int64_t>(sec * 1e9));
  Distribution d = distribution(ns);
  std::string writes;
  for (size_t i = 0; i < r.writeSeconds.size(); ++i) {
    writes += fmt::format("{}{} after {:.2f} s{}", writes.empty() ? "" : "; ",
                          r.writeErrors[i].empty() ? "welcomed" : "refused", r.writeSeconds[i],
                          r.writeErrors[i].empty() ? "" : " (\"" + r.writeErrors[i] + "\")");
  }
  return fmt::format(
      "another writer held the file {:.1f} s: {} logins welcomed, {} failed, p50 {} ms, slowest {} ms; "
      "registrations: {}; afterwards a registration and a login {}",
      r.heldSeconds, r.loginSeconds.size(), r.loginFailures, formatValue("handshake_p50_ms", d.p50Ms),
      formatValue("handshake_max_ms", d.maxMs), writes, r.afterOk ? "worked" : "did not both work");
}

std::string lockProbeJson(const LockProbeResult& r, const std::string& scenario) {
  std::vector<int64_t> ns;
  for (double sec : r.loginSeconds) ns.push_back(static_cast<int64_t>(sec * 1e9));
  Distribution d = distribution(ns);
  int locked = 0;
  std::optional<double> lo, hi;
  std::string texts = "[";
  for (size_t i = 0; i < r.writeSeconds.size(); ++i) {
    if (r.writeErrors[i] == "database is locked") ++locked;
    lo = std::min(lo.value_or(r.writeSeconds[i]), r.writeSeconds[i]);
    hi = std::max(hi.value_or(r.writeSeconds[i]), r.writeSeconds[i]);
    texts += (i > 0 ? "," : "") + jsonQuote(r.writeErrors[i]);
  }
  std::map<std::string, int64_t> loginErrors;
  for (const auto& e : r.loginErrors) ++loginErrors[e];
  return fmt::format(
      "{{\"mode\":\"lock\",\"scenario\":{},\"held_s\":{},\"logins\":{},\"login_failures\":{},"
      "\"login_p50_ms\":{},\"login_max_ms\":{},\"writes\":{},\"writes_locked\":{},\"write_min_s\":{},"
      "\"write_max_s\":{},\"after_ok\":{},\"write_errors\":{}],\"login_errors\":{}}}",
      jsonQuote(scenario), numberJson(r.heldSeconds), r.loginSeconds.size(), r.loginFailures,
      numberJson(d.p50Ms), numberJson(d.maxMs), r.writeSeconds.size(), locked, numberJson(lo), numberJson(hi),
      r.afterOk ? 1 : 0, texts, countsJson(loginErrors));
}

std::string beforeAfterMarkdown(const std::vector<Json>& before, const std::vector<Json>& after) {
  const StoreFigures b = storeFigures(before), a = storeFigures(after);
  struct Row {
    std::string figure;
    std::optional<double> before, after;
    int decimals;
    const char* target;
  };
  auto both = [&](auto pick) { return std::pair{median(pick(b)), median(pick(a))}; };
  std::vector<Row> rows;
  auto add = [&](std::string figure, std::pair<std::optional<double>, std::optional<double>> v, int decimals,
                 const char* target) {
    rows.push_back({std::move(figure), v.first, v.second, decimals, target});
  };
  add("plain autocommit inserts/s", both([](const StoreFigures& f) { return f.inserts; }), 0, "");
  add("registrations/s, " + a.registrationScenario,
      both([](const StoreFigures& f) { return f.registrations; }), 0, "");
  add("registrations / autocommit inserts",
      both([](const StoreFigures& f) { return ratios(f.registrations, f.inserts); }), 2, ">= 5");
  add("logins/s, settled, " + a.settledScenario, both([](const StoreFigures& f) { return f.settledLogins; }),
      0, ">= 10000");
  add("logins/s, reconnect storm, " + a.stormScenario,
      both([](const StoreFigures& f) { return f.stormLogins; }), 0, "");
  add("storm / settled logins",
      both([](const StoreFigures& f) { return ratios(f.stormLogins, f.settledLogins); }), 2, ">= 0.9");
  add("positions of those that dropped all on disk after (s)",
      both([](const StoreFigures& f) { return f.onDisk; }), 2, "<= 2");
  add("another writer: logins during it", both([](const StoreFigures& f) { return f.lockLogins; }), 0, "");
  add("another writer: logins failed", both([](const StoreFigures& f) { return f.lockLoginFailures; }), 0,
      "0");
  add("another writer: slowest login (ms)", both([](const StoreFigures& f) { return f.lockLoginMaxMs; }), 1,
      "< 100");
  add("another writer: registrations failed \"database is locked\"",
      both([](const StoreFigures& f) { return f.lockWritesLocked; }), 0, "all");
  add("another writer: first registration's reply after (s)",
      both([](const StoreFigures& f) { return f.lockWriteMinS; }), 2, "4.5 to 5.5");
  add("another writer: last registration's reply after (s)",
      both([](const StoreFigures& f) { return f.lockWriteMaxS; }), 2, "4.5 to 5.5");
  add("another writer: afterwards registration and login work (1 = yes)",
      both([](const StoreFigures& f) { return f.lockAfterOk; }), 0, "1");

  auto cell = [](std::optional<double> v, int decimals) {
    return v ? fmt::format("{:.{}f}", *v, decimals) : "-";
  };
  std::string md = "| figure | before | after | after / before | target |\n|---|---:|---:|---:|---|\n";
  for (const Row& r : rows) {
    md += fmt::format("| {} | {} | {} | {} | {} |\n", r.figure, cell(r.before, r.decimals),
                      cell(r.after, r.decimals), formatRatio(ratioOf(r.after, r.before)), r.target);
  }
  md += fmt::format(
      "\nMedians over {} runs before and {} after, taken in turn in one session; ratios within each run.\n",
      b.inserts.size(), a.inserts.size());
  return md;
}

std::string plotData(const std::vector<Json>& lines) {
  std::string out = "# bots spread_p99_server spread_p99_floor cpu_ms_per_tick_server cpu_ms_per_tick_floor\n";
  auto cell = [](std::optional<double> v) { return v ? fmt::format("{:.3f}", *v) : std::string("NaN"); };
  for (const Json& j : lines) {
    if (stringAt(j, "mode") != "compare" || !find(j, "server") || !find(j, "floor")) continue;
    Report s = reportFromJson(*find(j, "server")), f = reportFromJson(*find(j, "floor"));
    if (!s.get("tick_spread_p99_ms") && !f.get("tick_spread_p99_ms")) continue;  // no moving phase
    out += fmt::format("{} {} {} {} {}\n", cell(s.get("bots")), cell(s.get("tick_spread_p99_ms")),
                       cell(f.get("tick_spread_p99_ms")), cell(s.get("server_cpu_ms_per_tick")),
                       cell(f.get("server_cpu_ms_per_tick")));
  }
  return out;
}

std::string transportsMarkdown(const std::vector<Json>& lines) {
  std::vector<TransportRound> rounds;
  std::string scenario;
  for (const Json& j : lines) {
    if (stringAt(j, "mode") != "transports" || !find(j, "tcp") || !find(j, "mixed")) continue;
    rounds.push_back({reportFromJson(*find(j, "tcp")), reportFromJson(*find(j, "mixed"))});
    scenario = stringAt(j, "scenario");
  }
  std::string md = "# fernwick: TCP and WebSocket side by side\n\n";
  if (rounds.empty()) return md + "No transport comparison in the input.\n";
  md += fmt::format(
      "Scenario {}: each round ran the bots all on TCP, then the same bots with every other one on "
      "WebSocket (`--transport mixed`), against one server, one run after the other. Ratios are mixed / "
      "all-TCP, taken within each round; the last row holds the medians of the rounds.\n\n",
      scenario);
  const auto tcp = &TransportRound::tcp;
  const auto mixed = &TransportRound::mixed;
  std::map<std::string, std::vector<double>> values;
  md += roundsTable(
      rounds,
      join({pairAndRatio("spread p99 ms, TCP", "mixed", "ratio", "spread", tcp, "tick_spread_p99_ms", mixed,
                         "tick_spread_p99_ms"),
            pairAndRatio("CPU ms/tick, TCP", "mixed", "ratio", "cpu", tcp, "server_cpu_ms_per_tick", mixed,
                         "server_cpu_ms_per_tick"),
            {figure("ticks missed, TCP", "missed_tcp", tcp, "ticks_missed"),
             figure("mixed", "missed_mixed", mixed, "ticks_missed"),
             figure("move seen p99 ms, TCP run", "move_tcp", tcp, "move_visible_p99_ms"),
             figure("mixed: tcp bots", "move_mixed_tcp", mixed, "tcp_move_visible_p99_ms"),
             figure("mixed: ws bots", "move_mixed_ws", mixed, "ws_move_visible_p99_ms", true)}}),
      values);

  auto most = [&](const std::string& id) -> std::optional<double> {
    const auto& v = values[id];
    if (v.size() != rounds.size()) return std::nullopt;  // a round without the figure
    return *std::max_element(v.begin(), v.end());
  };
  auto verdict = [](std::optional<double> v, double limit) {
    return !v ? "not measured" : *v <= limit ? "met" : "missed";
  };
  auto spread = median(values["spread_ratio"]), cpu = median(values["cpu_ratio"]);
  auto missed = std::max(most("missed_tcp").value_or(-1), most("missed_mixed").value_or(-1));
  auto wsMove = median(values["move_mixed_ws"]);
  md += fmt::format(
      "\nTargets, on the medians: spread p99 mixed / TCP <= 1.15: {} ({}); CPU per tick mixed / TCP <= 1.15: "
      "{} ({}); no missed tick: at most {} in any run ({}); the WebSocket bots' move to visible p99 <= 700 "
      "ms: {} ({}).\n",
      formatRatio(spread), verdict(spread, 1.15), formatRatio(cpu), verdict(cpu, 1.15),
      missed < 0 ? std::string("-") : fmt::format("{:.0f}", missed),
      missed < 0 ? "not measured" : missed == 0 ? "met" : "missed", formatValue("move_visible_p99_ms", wsMove),
      verdict(wsMove, 700));

  // Two runs of one round meet the machine in different moods; the two
  // transports' bots inside one mixed run meet it in the same one.
  md +=
      "\nThe spread's median, and the two transports' bots within each mixed run (the same ticks, so the same "
      "load on the machine):\n\n";
  md += roundsTable(
      rounds,
      join({pairAndRatio("spread p50 ms, TCP", "mixed", "ratio", "p50", tcp, "tick_spread_p50_ms", mixed,
                         "tick_spread_p50_ms"),
            pairAndRatio("mixed: spread p99 ms, tcp bots", "ws bots", "ratio ws / tcp", "in_p99", mixed,
                         "tcp_tick_spread_p99_ms", mixed, "ws_tick_spread_p99_ms"),
            pairAndRatio("mixed: spread p50 ms, tcp bots", "ws bots", "ratio ws / tcp", "in_p50", mixed,
                         "tcp_tick_spread_p50_ms", mixed, "ws_tick_spread_p50_ms")}),
      values);

  for (size_t i = 0; i < rounds.size(); ++i) {
    md += sideBySide(fmt::format("Round {}", i + 1), rounds[i].mixed, rounds[i].tcp, "mixed", "tcp");
    for (const auto& [name, r] : {std::pair{"mixed", &rounds[i].mixed}, std::pair{"tcp", &rounds[i].tcp}}) {
      if (!r->failures.empty()) md += fmt::format("\n{}: handshake failures: {}\n", name, mapText(r->failures));
      if (!r->drops.empty()) md += fmt::format("\n{}: connections lost: {}\n", name, mapText(r->drops));
    }
  }
  return md;
}

}  // namespace fernwick::bench
