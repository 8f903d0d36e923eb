// fernwick-bench: the load generator. It runs N bots against a game server (or
// against the built-in floor, or both in turn; or all on TCP and then half on
// WebSocket) and prints a table and, last on standard output, one JSON line
// with every figure. A few helper modes serve
// bench/run: the SQLite baseline, and turning JSON lines into markdown and
// plot data.
#include <arpa/inet.h>
#include <sched.h>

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
#include "tools/load/floor/floor_server.h"
#include "tools/load/report/json.h"
#include "tools/load/bots/load_client.h"
#include "tools/load/bots/lock_probe.h"
#include "tools/load/probe/proc_stats.h"
#include "tools/load/report/report.h"
#include "tools/load/probe/sqlite_rate.h"
#include "tools/load/probe/store_watch.h"

namespace fernwick::bench {
namespace {

constexpr const char* kUsage = R"(usage: fernwick-bench [options]

Load a running server (default 127.0.0.1:6969):
  --host ADDR            server address (IPv4)                  [127.0.0.1]
  --port PORT            server port                            [6969]
  --bots N               number of bots                         [100]
  --first I              index of the first bot: names <prefix><I>..., source
                         addresses 127.1.(i/250).(i%250+1)      [0]
  --prefix TEXT          bot name prefix                        [bot]
  --login                log in accounts that an earlier run registered
  --inflight K           handshakes in progress at once         [200]
  --seconds S            moving phase; 0 = handshakes only      [20]
  --chat-every K         each bot chats every K ticks; 0 = never [0]
  --threads T            client threads                         [min(8, cores)]
  --handshake-timeout S  give up on handshakes after S seconds  [60]
  --server-pid PID       read the server's CPU time and memory from /proc
  --label NAME           names the run in progress lines and JSON
  --quiet-first          with --server-pid: first wait until the server is quiet
  --no-bind              do not bind a source address per bot
  --user-clock           time arrivals in user space, not by kernel stamps
  --rcvbuf BYTES         receive buffer per bot; 0 = kernel autotuning [0]
  --transport T          tcp, ws (WebSocket) or mixed (each client thread's
                         bots on TCP and WebSocket in turn)    [tcp]
  --web ADDR:PORT        the server's HTTP listener, for WebSocket bots
                         (ws://ADDR:PORT/play)
  --compare-transports   the bots all on TCP, then (once the server is quiet)
                         the same bots mixed; print ratios mixed / TCP

The floor (the same bots against a trivial built-in server):
  --floor                run against the floor only
  --compare              run against the server, then the floor; print ratios
  --writer-threads W     the floor's sender threads             [min(8, cores)]

The store under stress (the bots are accounts an earlier run registered):
  --storm                the bots log in, all drop at once, and all log in
                         again at once; the second wave is measured
  --db FILE              with --storm: the server's database file, watched
                         until the positions of the bots that dropped are in it
  --hold-lock S          another writer: holds a write transaction open on
                         --db FILE for S seconds while the bots' accounts log
                         in and new ones register; then both again

Helpers:
  --ratio A.json B.json  compare two earlier JSON results (A/B)
  --sqlite-inserts N     time N autocommit inserts into a fresh SQLite file
  --dir DIR              where --sqlite-inserts puts its file   [.]
  --markdown FILE        markdown summary of a bench run's JSON lines
  --transports-markdown FILE  the same for --compare-transports' JSON lines
  --plot-data FILE       gnuplot columns from a bench run's JSON lines
  --before-after A B     the store's figures of two servers side by side,
                         medians over the runs whose JSON lines each file holds
)";

// A process using less CPU than this (seconds per second) counts as quiet.
constexpr double kQuietCpu = 0.04;
constexpr double kQuietWaitSeconds = 60;
// How long a storm waits for the positions of the bots that dropped.
constexpr double kStormWatchSeconds = 60;

struct Options {
  LoadConfig load;
  bool floor = false, compare = false, compareTransports = false;
  int writerThreads = 0;
  pid_t serverPid = 0;
  // Helper modes.
  bool floorServe = false;
  int readyFd = -1;
  std::vector<std::string> ratio;
  int sqliteInserts = 0;
  std::string dir = ".";
  std::string markdown, plotData, transportsMarkdown;
  std::vector<std::string> beforeAfter;
  bool storm = false;
  bool quietFirst = false;
  std::string db;
  double holdLock = 0;
};

// ADDR:PORT with an IPv4 address and a port from 1 to 65535.
bool parseAddress(const std::string& text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr addr{};
  std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  if (inet_pton(AF_INET, h.c_str(), &addr) != 1 || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(p);
  if (n < 1 || n > 65535) return false;
  host = h;
  port = static_cast<uint16_t>(n);
  return true;
}

// The cores this process may run on (a taskset or cgroup may allow fewer
// than the machine has).
int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool parse(int argc, char** argv, Options& o, std::string& error) {
  // Fewer would make the bots' own reading part of the tick spread at 5,000.
  o.load.threads = std::min(8, cores());
  o.writerThreads = std::min(8, cores());
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    auto integer = [&]() { return std::stoi(value()); };
    try {
      if (a == "--host") o.load.host = value();
      else if (a == "--port") o.load.port = static_cast<uint16_t>(integer());
      else if (a == "--bots") o.load.bots = integer();
      else if (a == "--first") o.load.first = integer();
      else if (a == "--prefix") o.load.prefix = value();
      else if (a == "--login") o.load.login = true;
      else if (a == "--inflight") o.load.inflight = integer();
      else if (a == "--seconds") o.load.seconds = std::stod(value());
      else if (a == "--chat-every") o.load.chatEvery = integer();
      else if (a == "--threads") o.load.threads = integer();
      else if (a == "--handshake-timeout") o.load.handshakeTimeoutSeconds = std::stod(value());
      else if (a == "--server-pid") o.serverPid = integer();
      else if (a == "--label") o.load.label = value();
      else if (a == "--no-bind") o.load.bindSource = false;
      else if (a == "--user-clock") o.load.kernelTimestamps = false;
      else if (a == "--rcvbuf") o.load.receiveBuffer = integer();
      else if (a == "--transport") {
        std::string t = value();
        if (t == "tcp") o.load.transport = TransportMix::kTcp;
        else if (t == "ws") o.load.transport = TransportMix::kWebSocket;
        else if (t == "mixed") o.load.transport = TransportMix::kMixed;
        else throw std::invalid_argument("takes tcp, ws or mixed, not " + t);
      } else if (a == "--web") {
        if (!parseAddress(value(), o.load.webHost, o.load.webPort)) {
          throw std::invalid_argument("takes ADDR:PORT with an IPv4 address");
        }
      } else if (a == "--compare-transports") o.compareTransports = true;
      else if (a == "--floor") o.floor = true;
      else if (a == "--compare") o.compare = true;
      else if (a == "--writer-threads") o.writerThreads = integer();
      else if (a == "--floor-serve") o.floorServe = true;
      else if (a == "--ready-fd") o.readyFd = integer();
      else if (a == "--ratio") {
        o.ratio.push_back(value());
        o.ratio.push_back(value());
      } else if (a == "--sqlite-inserts") o.sqliteInserts = integer();
      else if (a == "--dir") o.dir = value();
      else if (a == "--markdown") o.markdown = value();
      else if (a == "--plot-data") o.plotData = value();
      else if (a == "--transports-markdown") o.transportsMarkdown = value();
      else if (a == "--before-after") {
        o.beforeAfter.push_back(value());
        o.beforeAfter.push_back(value());
      } else if (a == "--storm") o.storm = true;
      else if (a == "--quiet-first") o.quietFirst = true;
      else if (a == "--db") o.db = value();
      else if (a == "--hold-lock") o.holdLock = std::stod(value());
      else if (a == "--help" || a == "-h") {
        error = "";
        return false;
      } else {
        error = "unknown option " + a;
        return false;
      }
    } catch (const std::exception& e) {
      error = a + ": " + e.what();
      return false;
    }
  }
  if (o.load.bots < 1 || o.load.inflight < 1 || o.load.threads < 1 || o.writerThreads < 1 ||
      o.load.seconds < 0 || o.load.chatEvery < 0 || o.load.first < 0) {
    error = "--bots, --inflight, --threads and --writer-threads must be at least 1; others not negative";
    return false;
  }
  bool webSocket = o.load.transport != TransportMix::kTcp || o.compareTransports;
  if (webSocket && o.load.webPort == 0) {
    error = "WebSocket bots need --web ADDR:PORT";
    return false;
  }
  if (webSocket && (o.floor || o.compare)) {
    error = "the floor speaks TCP only: --floor and --compare go with --transport tcp";
    return false;
  }
  if (o.holdLock > 0 && o.db.empty()) {
    error = "--hold-lock needs --db FILE";
    return false;
  }
  if (o.load.bindSource && o.load.first + o.load.bots > 250 * 256) {
    error = "too many bots for one source address each (at most 64000)";
    return false;
  }
  return true;
}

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
Report loadRun(LoadConfig config, const std::string& mode, int writerThreads) {
  fmt::print(stderr, "[{}] {} bots against {} at {}:{}{}\n", config.label, config.bots, mode, config.host,
             config.port, config.login ? " (login)" : "");
  LoadResult result = runLoad(config);
  return makeReport(config, result, mode, writerThreads);
}

int runLoadModes(Options& o) {
  raiseOpenFileLimit();  // sockets for every bot, and the floor's side of each
  std::vector<Report> reports;
  std::vector<std::string> names;
  if (!o.floor) {
    LoadConfig c = o.load;
    c.targetPid = o.serverPid;
    if (o.compare) c.label += " server";
    reports.push_back(loadRun(c, "server", o.writerThreads));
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
    reports.push_back(loadRun(c, "floor", o.writerThreads));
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
  bool anyOnline = std::all_of(reports.begin(), reports.end(), [](const Report& r) {
    return r.get("bots_online").value_or(0) > 0;
  });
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
    Report r = loadRun(c, "server", o.writerThreads);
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
  Report storm = loadRun(again, "server", o.writerThreads);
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
  fmt::print("{{\"mode\":\"sqlite\",\"inserts\":{},\"seconds\":{:.4f},\"inserts_per_s\":{:.1f}}}\n", r.inserts,
             r.seconds, rate);
  return 0;
}

}  // namespace
}  // namespace fernwick::bench

int main(int argc, char** argv) {
  using namespace fernwick::bench;
  Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) {
    if (!error.empty()) fmt::print(stderr, "fernwick-bench: {}\n", error);
    fmt::print(error.empty() ? stdout : stderr, "{}", kUsage);
    return error.empty() ? 0 : 64;
  }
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
