// fernwick-bench: the load generator. It runs N bots against a game server (or
// against the built-in floor, or both in turn; or all on TCP and then half on
// WebSocket) and prints a table and, last on standard output, one JSON line
// with every figure. A few helper modes serve
// bench/run: the SQLite baseline, and turning JSON lines into markdown and
// plot data.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tools/load/bots/load_client.h"
#include "tools/load/bots/lock_probe.h"
#include "tools/load/flags.h"
#include "tools/load/floor/floor_server.h"
#include "tools/load/probe/proc_stats.h"
#include "tools/load/probe/sqlite_rate.h"
#include "tools/load/probe/store_watch.h"
#include "tools/load/report/json.h"
#include "tools/load/report/report.h"

namespace fernwick::bench {
namespace {

// A process using less CPU than this (seconds per second) counts as quiet.
constexpr double kQuietCpu = 0.04;
constexpr double kQuietWaitSeconds = 60;
// How long a storm waits for the positions of the bots that dropped.
constexpr double kStormWatchSeconds = 60;

std::vector<Json> readJsonLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto j = parseJson(line)) out.push_back(std::move(*j));
  }
  return out;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("fernwick-bench");
}

// One load run against whatever listens at config's address.
Report loadRun(LoadConfig config, const std::string& mode, const Options& o) {
  fmt::print(stderr, "[{}] {} bots against {} at {}:{}{}\n", config.label, config.bots, mode, config.host,
             config.port, config.login ? " (login)" : "");
  LoadResult result = runLoad(config);
  Report r = makeReport(config, result, mode, o.writerThreads);
  if (!o.store.empty() && mode != "floor") r.info["store"] = o.store;
  return r;
}

int runLoadModes(Options& o) {
  raiseOpenFileLimit();  // sockets for every bot, and the floor's side of each
  std::vector<Report> reports;
  std::vector<std::string> names;
  if (!o.floor) {
    LoadConfig c = o.load;
    c.targetPid = o.serverPid;
    if (o.compare) c.label += " server";
    reports.push_back(loadRun(c, "server", o));
    reports.back().info["scenario"] = o.load.label;
    names.push_back("server");
    // The server may still be busy with the bots that left (saving their
    // positions); the floor's figures would pay for that.
    if (o.compare && o.serverPid > 0) {
      fmt::print(stderr, "[{}] waiting for the server to go quiet\n", o.load.label);
      if (!waitUntilIdle(o.serverPid, kQuietCpu, kQuietWaitSeconds)) {
        fmt::print(stderr, "[{}] the server is still busy after {:.0f} s; going on\n", o.load.label,
                   kQuietWaitSeconds);
      }
    }
  }
  if (o.floor || o.compare) {
    std::string error;
    auto floor = startFloor(selfPath(), o.writerThreads, &error);
    if (!floor) {
      fmt::print(stderr, "fernwick-bench: {}\n", error);
      return 1;
    }
    LoadConfig c = o.load;
    c.host = "127.0.0.1";
    c.port = floor->port;
    c.targetPid = floor->pid;
    if (o.compare) c.label += " floor";
    reports.push_back(loadRun(c, "floor", o));
    reports.back().info["scenario"] = o.load.label;
    names.push_back("floor");
    stopProcess(floor->pid);
  }
  std::vector<const Report*> columns;
  for (const auto& r : reports) columns.push_back(&r);
  std::fflush(stderr);
  printTable(stdout, columns, names);
  if (reports.size() == 2) {
    fmt::print("{}\n", comparisonJson(reports[0], reports[1]));
  } else {
    fmt::print("{}\n", toJson(reports[0]));
  }
  bool anyOnline = std::all_of(reports.begin(), reports.end(),
                               [](const Report& r) { return r.get("bots_online").value_or(0) > 0; });
  return anyOnline ? 0 : 2;
}

// The same bots all on TCP, then half on WebSocket, against one server; the
// server may go quiet in between. Columns mixed, tcp: ratios mixed / TCP.
int runTransports(Options& o) {
  raiseOpenFileLimit();
  auto run = [&](TransportMix mix) {
    LoadConfig c = o.load;
    c.transport = mix;
    c.targetPid = o.serverPid;
    c.label += " " + std::string(transportMixName(mix));
    Report r = loadRun(c, "server", o);
    r.info["scenario"] = o.load.label;
    return r;
  };
  Report tcp = run(TransportMix::kTcp);
  if (o.serverPid > 0) {
    fmt::print(stderr, "[{}] waiting for the server to go quiet\n", o.load.label);
    if (!waitUntilIdle(o.serverPid, kQuietCpu, kQuietWaitSeconds)) {
      fmt::print(stderr, "[{}] the server is still busy after {:.0f} s; going on\n", o.load.label,
                 kQuietWaitSeconds);
    }
  }
  Report mixed = run(TransportMix::kMixed);
  std::fflush(stderr);
  printTable(stdout, {&mixed, &tcp}, {"mixed", "tcp"});
  fmt::print("{}\n", pairJson("transports", "mixed", mixed, "tcp", tcp));
  bool online = tcp.get("bots_online").value_or(0) > 0 && mixed.get("bots_online").value_or(0) > 0;
  return online ? 0 : 2;
}

int runRatio(const Options& o) {
  std::vector<Report> reports;
  for (const auto& path : o.ratio) {
    auto lines = readJsonLines(path);
    if (lines.empty()) {
      fmt::print(stderr, "fernwick-bench: no JSON result in {}\n", path);
      return 1;
    }
    // A comparison record stands for its server run.
    const Json& last = lines.back();
    const Json* run = stringAt(last, "mode") == "compare" ? find(last, "server") : &last;
    reports.push_back(reportFromJson(run ? *run : last));
  }
  printTable(stdout, {&reports[0], &reports[1]}, {"A", "B"});
  fmt::print("{}\n", comparisonJson(reports[0], reports[1]));
  return 0;
}

// The bots log in, then drop all at once as in a network blip, and at once
// all log in again: the second wave is the storm, measured beside the
// settled login burst of a run with --login. The positions of those that
// dropped are saved meanwhile; with --db, how long until all are in the file.
int runStorm(Options& o) {
  raiseOpenFileLimit();
  LoadConfig online = o.load;
  online.login = true;
  online.seconds = 0;
  online.dropAtEnd = true;
  online.targetPid = o.serverPid;
  online.label = o.load.label + " online";
  fmt::print(stderr, "[{}] {} bots log in, then drop at once\n", o.load.label, online.bots);
  const LoadResult before = runLoad(online);
  if (before.online == 0) {
    fmt::print(stderr, "fernwick-bench: no bot got online before the storm\n");
    return 2;
  }
  std::optional<double> onDisk;
  std::string watchError;
  std::thread watch;
  if (!o.db.empty()) {
    watch = std::thread([&] {
      onDisk = secondsUntilSaved(o.db, before.leaveNs, before.online, kStormWatchSeconds, &watchError);
    });
  }
  LoadConfig again = o.load;
  again.login = true;
  again.targetPid = o.serverPid;
  Report storm = loadRun(again, "server", o);
  if (watch.joinable()) watch.join();
  if (!watchError.empty()) fmt::print(stderr, "fernwick-bench: watching {}: {}\n", o.db, watchError);
  storm.info["mode"] = "storm";
  storm.values["storm_dropped"] = before.online;
  if (!o.db.empty()) storm.values["positions_on_disk_s"] = onDisk;
  std::fflush(stderr);
  printTable(stdout, {&storm}, {"storm"});
  fmt::print("{}\n", toJson(storm));
  return storm.get("bots_online").value_or(0) > 0 ? 0 : 2;
}

int runLockProbe(const Options& o) {
  LockProbeConfig c;
  c.host = o.load.host;
  c.port = o.load.port;
  c.dbPath = o.db;
  c.holdSeconds = o.holdLock;
  c.prefix = o.load.prefix;
  c.first = o.load.first;
  c.accounts = o.load.bots;
  fmt::print(stderr, "[{}] another writer holds {} for {:.1f} s\n", o.load.label, o.db, o.holdLock);
  LockProbeResult r = probeLockedStore(c);
  if (!r.error.empty()) {
    fmt::print(stderr, "fernwick-bench: {}\n", r.error);
    return 1;
  }
  fmt::print("{}\n", lockProbeText(r));
  fmt::print("{}\n", lockProbeJson(r, o.load.label));
  return 0;
}

int runSqlite(const Options& o) {
  SqliteRate r = measureSqliteInserts(o.dir, o.sqliteInserts);
  if (!r.error.empty()) {
    fmt::print(stderr, "fernwick-bench: sqlite: {}\n", r.error);
    return 1;
  }
  double rate = r.seconds > 0 ? r.inserts / r.seconds : 0;
  fmt::print("SQLite autocommit inserts: {} in {:.2f} s = {:.0f}/s\n", r.inserts, r.seconds, rate);
  fmt::print("{{\"mode\":\"sqlite\",\"inserts\":{},\"seconds\":{:.4f},\"inserts_per_s\":{:.1f}}}\n",
             r.inserts, r.seconds, rate);
  return 0;
}

}  // namespace
}  // namespace fernwick::bench

int main(int argc, char** argv) {
  using namespace fernwick::bench;
  Options o;
  if (auto exit = parseFlags(argc, argv, o, std::cout, std::cerr)) return *exit;
  if (o.floorServe) {
    FloorConfig f;
    f.writerThreads = o.writerThreads;
    f.readyFd = o.readyFd;
    return serveFloor(f);
  }
  if (!o.ratio.empty()) return runRatio(o);
  if (!o.beforeAfter.empty()) {
    fmt::print("{}", beforeAfterMarkdown(readJsonLines(o.beforeAfter[0]), readJsonLines(o.beforeAfter[1])));
    return 0;
  }
  if (o.quietFirst && o.serverPid > 0 && !waitUntilIdle(o.serverPid, kQuietCpu, kQuietWaitSeconds)) {
    fmt::print(stderr, "[{}] the server is still busy after {:.0f} s; going on\n", o.load.label,
               kQuietWaitSeconds);
  }
  if (o.holdLock > 0) return runLockProbe(o);
  if (o.storm) return runStorm(o);
  if (o.sqliteInserts > 0) return runSqlite(o);
  if (!o.markdown.empty()) {
    fmt::print("{}", benchMarkdown(readJsonLines(o.markdown)));
    return 0;
  }
  if (!o.plotData.empty()) {
    fmt::print("{}", plotData(readJsonLines(o.plotData)));
    return 0;
  }
  if (!o.transportsMarkdown.empty()) {
    fmt::print("{}", transportsMarkdown(readJsonLines(o.transportsMarkdown)));
    return 0;
  }
  if (o.compareTransports) return runTransports(o);
  return runLoadModes(o);
}
