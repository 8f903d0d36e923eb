#include "tools/load/report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "tools/load/report/metrics.h"
#include "tools/load/report/stats.h"

namespace fernwick::bench {
namespace {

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
  return {std::move(head), std::move(id), key,
          [run, key](const TransportRound& r) { return (r.*run).get(key); }, bold};
}

// Two figures and the ratio of the second to the first, which the median
// row shows in bold; their values go to id + "_first", "_second", "_ratio".
std::vector<RoundColumn> pairAndRatio(std::string headFirst, std::string headSecond, std::string headRatio,
                                      const std::string& id, RoundRun first, std::string keyFirst,
                                      RoundRun second, std::string keySecond) {
  RoundColumn ratio{
      std::move(headRatio), id + "_ratio", "",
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
  md +=
      roundsTable(rounds,
                  join({pairAndRatio("spread p99 ms, TCP", "mixed", "ratio", "spread", tcp,
                                     "tick_spread_p99_ms", mixed, "tick_spread_p99_ms"),
                        pairAndRatio("CPU ms/tick, TCP", "mixed", "ratio", "cpu", tcp,
                                     "server_cpu_ms_per_tick", mixed, "server_cpu_ms_per_tick"),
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
      missed < 0    ? "not measured"
      : missed == 0 ? "met"
                    : "missed",
      formatValue("move_visible_p99_ms", wsMove), verdict(wsMove, 700));

  // Two runs of one round meet the machine in different moods; the two
  // transports' bots inside one mixed run meet it in the same one.
  md +=
      "\nThe spread's median, and the two transports' bots within each mixed run (the same ticks, so the "
      "same "
      "load on the machine):\n\n";
  md +=
      roundsTable(rounds,
                  join({pairAndRatio("spread p50 ms, TCP", "mixed", "ratio", "p50", tcp, "tick_spread_p50_ms",
                                     mixed, "tick_spread_p50_ms"),
                        pairAndRatio("mixed: spread p99 ms, tcp bots", "ws bots", "ratio ws / tcp", "in_p99",
                                     mixed, "tcp_tick_spread_p99_ms", mixed, "ws_tick_spread_p99_ms"),
                        pairAndRatio("mixed: spread p50 ms, tcp bots", "ws bots", "ratio ws / tcp", "in_p50",
                                     mixed, "tcp_tick_spread_p50_ms", mixed, "ws_tick_spread_p50_ms")}),
                  values);

  for (size_t i = 0; i < rounds.size(); ++i) {
    md += sideBySide(fmt::format("Round {}", i + 1), rounds[i].mixed, rounds[i].tcp, "mixed", "tcp");
    for (const auto& [name, r] : {std::pair{"mixed", &rounds[i].mixed}, std::pair{"tcp", &rounds[i].tcp}}) {
      if (!r->failures.empty())
        md += fmt::format("\n{}: handshake failures: {}\n", name, mapText(r->failures));
      if (!r->drops.empty()) md += fmt::format("\n{}: connections lost: {}\n", name, mapText(r->drops));
    }
  }
  return md;
}

}  // namespace fernwick::bench
