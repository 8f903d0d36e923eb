// The load generator's figures as one flat record: made from a run
// (report.cc), written as a table (table.cc) and as one JSON line and read
// back (report_json.cc), set side by side with the floor's, and gathered into
// the markdown and plot data of a bench run (bench_markdown.cc,
// store_figures.cc, transports_markdown.cc, lock_report.cc). Plain values; no
// shared state.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/load/bots/load_client.h"
#include "tools/load/bots/lock_probe.h"
#include "tools/load/report/json.h"

namespace fernwick::bench {

struct Report {
  std::map<std::string, std::string> info;              // mode, target, scenario, ...
  std::map<std::string, std::optional<double>> values;  // by metric key
  std::map<std::string, int64_t> failures;              // handshake failures by text
  std::map<std::string, int64_t> drops;                 // lost connections by cause

  std::optional<double> get(const std::string& key) const;
};

// `mode` is "server" or "floor"; in both the process under load is called the
// server in the figures.
Report makeReport(const LoadConfig& config, const LoadResult& result, const std::string& mode,
                  int writerThreads);

std::string toJson(const Report& r);
Report reportFromJson(const Json& j);

// One record ("mode" mode) holding two runs under their names and the
// ratios of their figures (a / b).
std::string pairJson(const std::string& mode, const std::string& nameA, const Report& a,
                     const std::string& nameB, const Report& b);
// The same for a run against the server and one against the floor ("mode"
// "compare", ratios server / floor).
std::string comparisonJson(const Report& server, const Report& floor);

// The human table: one column per report, and a ratio column for two.
void printTable(std::FILE* out, const std::vector<const Report*>& reports,
                const std::vector<std::string>& names);

// The markdown summary of a bench run's JSON lines: comparison records, a
// record with "mode" "sqlite", the store's records ("storm", "lock"), those of
// a server on PostgreSQL ("store" "postgresql", beside "mode" "autocommit"
// for its plain inserts), and one with "mode" "microbench" whose "output" is
// Google Benchmark's JSON.
std::string benchMarkdown(const std::vector<Json>& lines);

// The lock probe's outcome as a line for people and as one JSON line
// ("mode" "lock").
std::string lockProbeText(const LockProbeResult& r);
std::string lockProbeJson(const LockProbeResult& r, const std::string& scenario);

// The store's figures of two servers side by side (markdown): each input
// holds the JSON lines of one or more store runs of one server (registration
// burst, SQLite baseline, settled logins, storm, lock probe); each figure is
// the median over its runs, ratios taken within each run.
std::string beforeAfterMarkdown(const std::vector<Json>& before, const std::vector<Json>& after);

// The markdown of transport comparisons: the JSON lines with "mode"
// "transports" (an all-TCP run and a mixed run of the same bots, named "tcp"
// and "mixed"), one round each; a row per round, the medians, the targets,
// then every figure of each round.
std::string transportsMarkdown(const std::vector<Json>& lines);

// Whitespace-separated columns for gnuplot, one row per scenario with moving
// bots: N, p99 spread server and floor (ms), CPU per tick server and floor (ms).
std::string plotData(const std::vector<Json>& lines);

}  // namespace fernwick::bench
