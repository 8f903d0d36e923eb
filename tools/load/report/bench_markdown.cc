/*
 * Turns the JSON result lines of a bench run into a markdown report, and into a plain table of
 * figures for plotting. benchMarkdown first has gather sort the lines by mode into a BenchLines,
 * from which the helpers render their sections as text; the store sections are computed from the
 * raw lines instead. plotData goes through the lines on its own and gives at most one row per
 * comparison. Nothing is kept between calls.
 */
#include "tools/load/report/report.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "tools/load/report/metrics.h"
#include "tools/load/report/store_figures.h"

namespace fernwick::bench {

namespace {

// What a bench run's markdown is made of, from its JSON lines.
struct BenchLines {
  // runs[i] and scenarios[i] describe the same run, so the two vectors must grow together.
  std::vector<std::pair<Report, Report>> runs;  // server, floor
  std::vector<std::string> scenarios;           // one per run
  std::optional<double> sqliteRate;
  // Points into the lines given to gather, which must outlive this struct; while it is null the
  // report has no micro-benchmark section.
  const Json* microbench = nullptr;  // Google Benchmark's output
};

BenchLines gather(const std::vector<Json>& lines) {
  BenchLines in;
  for (const Json& j : lines) {
    std::string mode = stringAt(j, "mode");
    // A comparison needs both halves; a line with one side missing is left out whole.
    if (mode == "compare" && find(j, "server") && find(j, "floor")) {
      in.runs.emplace_back(reportFromJson(*find(j, "server")), reportFromJson(*find(j, "floor")));
      in.scenarios.push_back(stringAt(j, "scenario"));
    } else if (mode == "sqlite") {
      // The last such line wins, and one without a rate clears an earlier figure.
      in.sqliteRate = numberAt(j, "inserts_per_s");
    } else if (mode == "microbench") {
      in.microbench = find(j, "output");
    }
  }
  return in;
}

// The summary: one row per scenario, the figures that matter most; the
// floor and the ratio only where the floor says something.
std::string summaryTable(const BenchLines& in) {
  struct Column {
    const char* key;
    const char* head;
    // True adds a floor cell and a ratio cell after the server's figure.
    bool withFloor;
  };
  const Column summary[] = {
      {"handshakes_per_s", "handshakes/s", false},     {"handshake_failures", "failed", false},
      {"tick_spread_p99_ms", "spread p99 ms", true},   {"snapshot_gap_p99_ms", "gap p99 ms", false},
      {"ticks_missed", "ticks missed", false},         {"move_visible_p99_ms", "move seen p99 ms", true},
      {"server_cpu_ms_per_tick", "CPU ms/tick", true}, {"server_rss_per_client_kb", "RSS KB/client", false},
  };
  std::string md = "| scenario |";
  // Grows in step with the header so that both have the same number of cells: three for a column
  // with the floor, one for the others.
  std::string rule = "|---|";
  for (const auto& c : summary) {
    md += c.withFloor ? fmt::format(" {} | floor | ratio |", c.head) : fmt::format(" {} |", c.head);
    rule += c.withFloor ? "---:|---:|---:|" : "---:|";
  }
  md += "\n" + rule + "\n";
  for (size_t i = 0; i < in.runs.size(); ++i) {
    md += "| " + in.scenarios[i] + " |";
    for (const auto& c : summary) {
      // An absent figure prints as "-", and so does its ratio, so a row keeps its full width
      // whatever the run lacks.
      auto s = in.runs[i].first.get(c.key), f = in.runs[i].second.get(c.key);
      md += c.withFloor ? fmt::format(" {} | {} | {} |", formatValue(c.key, s), formatValue(c.key, f),
                                      formatRatio(ratioOf(s, f)))
                        : fmt::format(" {} |", formatValue(c.key, s));
    }
    md += "\n";
  }
  return md;
}

// The SQLite baseline, and the server's registrations beside it.
std::string sqliteParagraph(const BenchLines& in) {
  if (!in.sqliteRate) return "";
  std::string md = fmt::format("\nPlain SQLite autocommit inserts (same pragmas as the store): **{:.0f}/s**.",
                               *in.sqliteRate);
  for (size_t i = 0; i < in.runs.size(); ++i) {
    const Report& server = in.runs[i].first;
    // Only runs whose handshakes register accounts are set against the inserts. The count comes
    // first because at throws on a missing key.
    if (!server.info.count("handshake") || server.info.at("handshake") != "register") continue;
    if (auto h = server.get("handshakes_per_s")) {
      // With 450 registrations/s against 900 inserts/s this reads "450/s (50% of it)".
      md += fmt::format(" Server registrations at {}: {:.0f}/s ({:.0f}% of it).", in.scenarios[i], *h,
                        100 * *h / *in.sqliteRate);
    }
  }
  return md + "\n";
}

// Every figure of each scenario, server beside floor.
std::string scenarioSections(const BenchLines& in) {
  std::string md;
  for (size_t i = 0; i < in.runs.size(); ++i) {
    const Report& s = in.runs[i].first;
    const Report& f = in.runs[i].second;
    md += sideBySide(in.scenarios[i], s, f, "server", "floor");
    if (!s.failures.empty()) md += "\nServer handshake failures: " + mapText(s.failures) + "\n";
    if (!s.drops.empty()) md += "\nServer connections lost: " + mapText(s.drops) + "\n";
    if (!f.failures.empty()) md += "\nFloor handshake failures: " + mapText(f.failures) + "\n";
  }
  return md;
}

std::string microbenchSection(const Json& output) {
  std::string md = "\n## Micro-benchmarks\n\n";
  const Json* list = find(output, "benchmarks");
  if (list == nullptr) return md + "(output not readable)\n";
  md += "| benchmark | time | CPU | unit | iterations |\n|---|---:|---:|---|---:|\n";
  // A "benchmarks" member that is no array leaves a table without rows; a number missing from an
  // entry prints as 0.
  for (const Json& b : list->is_array() ? *list : Json::array()) {
    md += fmt::format("| {} | {:.1f} | {:.1f} | {} | {:.0f} |\n", stringAt(b, "name"),
                      numberAt(b, "real_time").value_or(0), numberAt(b, "cpu_time").value_or(0),
                      stringAt(b, "time_unit"), numberAt(b, "iterations").value_or(0));
  }
  return md;
}

}  // namespace

std::string benchMarkdown(const std::vector<Json>& lines) {
  const BenchLines in = gather(lines);
  std::string md = "# fernwick load benchmark\n\n";
  md +=
      "Each scenario ran against the real server and then against the floor, a trivial built-in "
      "server that answers handshakes without a database and sends every bot a snapshot frame of "
      "the same size every 600 ms. Ratios are server / floor.\n\n";
  md += summaryTable(in);
  md += "\nThe floor's handshakes and memory are in the tables per scenario below.\n";
  md += sqliteParagraph(in);
  md += storeParagraphs(storeFigures(lines));
  md += storesTable(storeFigures(lines), storeFigures(lines, "postgresql"));
  md += scenarioSections(in);
  if (in.microbench != nullptr) md += microbenchSection(*in.microbench);
  return md;
}

std::string plotData(const std::vector<Json>& lines) {
  std::string out =
      "# bots spread_p99_server spread_p99_floor cpu_ms_per_tick_server cpu_ms_per_tick_floor\n";
  // NaN holds the place of an absent figure, so that each row keeps its five columns; 12.5 prints
  // as 12.500.
  auto cell = [](std::optional<double> v) { return v ? fmt::format("{:.3f}", *v) : std::string("NaN"); };
  for (const Json& j : lines) {
    // The same test by which gather accepts a run; change the two together, or the plot and the
    // report will disagree on what a comparison is.
    if (stringAt(j, "mode") != "compare" || !find(j, "server") || !find(j, "floor")) continue;
    Report s = reportFromJson(*find(j, "server")), f = reportFromJson(*find(j, "floor"));
    // A spread on one side is enough for a row; the other side's cell is then NaN.
    if (!s.get("tick_spread_p99_ms") && !f.get("tick_spread_p99_ms")) continue;  // no moving phase
    out += fmt::format("{} {} {} {} {}\n", cell(s.get("bots")), cell(s.get("tick_spread_p99_ms")),
                       cell(f.get("tick_spread_p99_ms")), cell(s.get("server_cpu_ms_per_tick")),
                       cell(f.get("server_cpu_ms_per_tick")));
  }
  return out;
}

}  // namespace fernwick::bench
