/*
 * Declares the command line with CLI11, fills Options from it and refuses flags that do not go
 * together. parseFlags() first sets the defaults that depend on the machine, then registers the
 * options, which keep references to the fields they fill. After the parse it splits the text of
 * --web into host and port, and only then runs checkTogether(), which looks at the finished
 * Options. A refusal prints one reason and the usage and gives status 2.
 */
#include "tools/load/flags.h"

#include <arpa/inet.h>
#include <sched.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <thread>

#include "common/cli_flags.h"

namespace fernwick::bench {
namespace {

// Headings in the help: options that name the same group text are listed together under it.
constexpr const char* kFloorGroup = "The floor (the same bots against a trivial built-in server)";
constexpr const char* kStoreGroup =
    "The store under stress (the bots are accounts an earlier run registered)";
constexpr const char* kHelperGroup = "Helpers";

// ADDR:PORT with an IPv4 address and a port from 1 to 65535.
bool parseAddress(const std::string& text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr addr{};
  std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  // inet_pton takes dotted IPv4 only, so localhost is refused. The digits test turns away forms
  // that stoi would accept, such as +80, and the limit of five digits keeps stoi within range: it
  // sees 99999 at most.
  if (inet_pton(AF_INET, h.c_str(), &addr) != 1 || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(p);
  if (n < 1 || n > 65535) return false;
  // Written only once all checks have passed, so a refused text leaves the caller's values as they
  // were.
  host = h;
  port = static_cast<uint16_t>(n);
  return true;
}

// The cores this process may run on (a taskset or cgroup may allow fewer
// than the machine has).
int cores() {
  // A fixed cpu_set_t holds 1024 CPUs, and the call fails on a kernel set up for more; then the
  // count comes from the standard library, which may answer 0, hence the floor of 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// --web is parsed into o once every flag has passed its check.
void addLoadFlags(CLI::App& app, Options& o, std::string& web) {
  // The options below keep references into o and web, so both must outlive the parse.
  // capture_default_str() copies the field's present value into the help, so defaults must be in
  // place before this runs.
  LoadConfig& l = o.load;
  app.add_option("--host", l.host, "server address (IPv4)")->capture_default_str()->type_name("ADDR");
  // The range is checked on the text before it is stored. The empty description keeps the check's
  // own wording out of the help.
  app.add_option("--port", l.port, "server port")
      ->capture_default_str()
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535).description(""));
  app.add_option("--bots", l.bots, "number of bots")->capture_default_str()->type_name("N");
  app.add_option("--first", l.first,
                 "index of the first bot: names <prefix><I>..., source addresses 127.1.(i/250).(i%250+1)")
      ->capture_default_str()
      ->type_name("I");
  app.add_option("--prefix", l.prefix, "bot name prefix")->capture_default_str()->type_name("TEXT");
  app.add_flag("--login", l.login, "log in accounts that an earlier run registered");
  app.add_option("--inflight", l.inflight, "handshakes in progress at once")
      ->capture_default_str()
      ->type_name("K");
  app.add_option("--seconds", l.seconds, "moving phase; 0 = handshakes only")
      ->capture_default_str()
      ->type_name("S");
  app.add_option("--chat-every", l.chatEvery, "each bot chats every K ticks; 0 = never")
      ->capture_default_str()
      ->type_name("K");
  app.add_option("--threads", l.threads, "client threads (the cores, up to 8)")
      ->capture_default_str()
      ->type_name("T");
  app.add_option("--handshake-timeout", l.handshakeTimeoutSeconds, "give up on handshakes after S seconds")
      ->capture_default_str()
      ->type_name("S");
  app.add_option("--server-pid", o.serverPid, "read the server's CPU time and memory from /proc")
      ->type_name("PID");
  app.add_option("--label", l.label, "names the run in progress lines and JSON")->type_name("NAME");
  app.add_flag("--quiet-first", o.quietFirst, "with --server-pid: first wait until the server is quiet");
  // The field is true by default, so the flag has to clear it. The callback runs during the parse,
  // after this function has returned; l refers to the caller's Options, which still exist then.
  app.add_flag_callback(
      "--no-bind", [&l] { l.bindSource = false; }, "do not bind a source address per bot");
  app.add_flag_callback(
      "--user-clock", [&l] { l.kernelTimestamps = false; },
      "time arrivals in user space, not by kernel stamps");
  app.add_option("--rcvbuf", l.receiveBuffer, "receive buffer per bot; 0 = kernel autotuning")
      ->capture_default_str()
      ->type_name("BYTES");
  // The words the flag takes, each with the value it stands for; an unknown word such as udp fails
  // the parse. The default is spelled out as text below because the field itself is an enum.
  const std::map<std::string, TransportMix> mixes = {
      {"tcp", TransportMix::kTcp}, {"ws", TransportMix::kWebSocket}, {"mixed", TransportMix::kMixed}};
  app.add_option("--transport", l.transport,
                 "tcp, ws (WebSocket) or mixed (each client thread's bots on TCP and WebSocket in turn)")
      ->default_str("tcp")
      ->type_name("T")
      ->transform(CLI::CheckedTransformer(mixes).description(""));
  app.add_option("--web", web, "the server's HTTP listener, for WebSocket bots (ws://ADDR:PORT/play)")
      ->type_name("ADDR:PORT")
      ->check(
          [](const std::string& text) {
            // Only tests the text and throws the parts away; parseFlags() parses it again into the
            // config. To CLI11 an empty string from a check means that the value is accepted.
            std::string host;
            uint16_t port = 0;
            return parseAddress(text, host, port) ? std::string()
                                                  : std::string("takes ADDR:PORT with an IPv4 address");
          },
          "");
  // Leaves l.transport alone; checkTogether() looks at this flag as well when it decides whether
  // WebSocket bots will run.
  app.add_flag(
      "--compare-transports", o.compareTransports,
      "the bots all on TCP, then (once the server is quiet) the same bots mixed; print ratios mixed / TCP");
}

void addOtherFlags(CLI::App& app, Options& o) {
  app.add_flag("--floor", o.floor, "run against the floor only")->group(kFloorGroup);
  app.add_flag("--compare", o.compare, "run against the server, then the floor; print ratios")
      ->group(kFloorGroup);
  app.add_option("--writer-threads", o.writerThreads, "the floor's sender threads (the cores, up to 8)")
      ->capture_default_str()
      ->type_name("W")
      ->group(kFloorGroup);
  // The floor's own process, started by --floor and --compare.
  app.add_flag("--floor-serve", o.floorServe)->group("");
  // The empty group name hides this option and the one before it from the help; both still parse.
  app.add_option("--ready-fd", o.readyFd)->group("");

  app.add_flag("--storm", o.storm,
               "the bots log in, all drop at once, and all log in again at once; the second wave is measured")
      ->group(kStoreGroup);
  app.add_option(
         "--db", o.db,
         "with --storm: the server's database file (or PostgreSQL URI), watched until the positions of "
         "the bots that dropped are in it")
      ->type_name("FILE")
      ->group(kStoreGroup);
  // Only names the store for the output; it does not choose or open one.
  app.add_option("--store", o.store,
                 "the store the server runs on (sqlite, postgresql), named in the JSON for the report")
      ->type_name("NAME")
      ->check(CLI::IsMember({"sqlite", "postgresql"}).description(""))
      ->group(kStoreGroup);
  app.add_option("--hold-lock", o.holdLock,
                 "another writer: holds a write transaction open on --db FILE for S seconds while the bots' "
                 "accounts log in and new ones register; then both again")
      ->type_name("S")
      ->group(kStoreGroup);

  // Takes exactly two values, so a single file name is refused during the parse.
  app.add_option("--ratio", o.ratio, "compare two earlier JSON results (A/B)")
      ->expected(2)
      ->type_name("FILE")
      ->group(kHelperGroup);
  app.add_option("--sqlite-inserts", o.sqliteInserts, "time N autocommit inserts into a fresh SQLite file")
      ->type_name("N")
      ->group(kHelperGroup);
  app.add_option("--dir", o.dir, "where --sqlite-inserts puts its file")
      ->capture_default_str()
      ->type_name("DIR")
      ->group(kHelperGroup);
  app.add_option("--markdown", o.markdown, "markdown summary of a bench run's JSON lines")
      ->type_name("FILE")
      ->group(kHelperGroup);
  app.add_option("--transports-markdown", o.transportsMarkdown,
                 "the same for --compare-transports' JSON lines")
      ->type_name("FILE")
      ->group(kHelperGroup);
  app.add_option("--plot-data", o.plotData, "gnuplot columns from a bench run's JSON lines")
      ->type_name("FILE")
      ->group(kHelperGroup);
  app.add_option(
         "--before-after", o.beforeAfter,
         "the store's figures of two servers side by side, medians over the runs whose JSON lines each "
         "file holds")
      ->expected(2)
      ->type_name("FILE")
      ->group(kHelperGroup);
}

// What no single flag can check: flags that do not go together. Empty when
// they all do.
std::string checkTogether(const Options& o) {
  // The checks run from top to bottom and the first that fails gives the only reason reported.
  if (o.load.bots < 1 || o.load.inflight < 1 || o.load.threads < 1 || o.writerThreads < 1 ||
      o.load.seconds < 0 || o.load.chatEvery < 0 || o.load.first < 0) {
    return "--bots, --inflight, --threads and --writer-threads must be at least 1; others not negative";
  }
  // Comparing transports includes a mixed run, so it needs the web address even while transport
  // still says TCP. A port of 0 can only mean that --web was not given, since parseAddress()
  // refuses 0.
  bool webSocket = o.load.transport != TransportMix::kTcp || o.compareTransports;
  if (webSocket && o.load.webPort == 0) return "WebSocket bots need --web ADDR:PORT";
  if (webSocket && (o.floor || o.compare)) {
    return "the floor speaks TCP only: --floor and --compare go with --transport tcp";
  }
  if (o.holdLock > 0 && o.db.empty()) return "--hold-lock needs --db FILE";
  // Bot i binds 127.1.(i/250).(i%250+1). The third number ends at 255, so the last usable index is
  // 250 * 256 - 1 = 63999, which is 127.1.255.250. 64000 bots fit from index 0; with --first 1 the
  // sum is 64001 and is refused.
  if (o.load.bindSource && o.load.first + o.load.bots > 250 * 256) {
    return "too many bots for one source address each (at most 64000)";
  }
  return {};
}

}  // namespace

std::string versionLine() { return std::string("fernwick-bench ") + FERNWICK_VERSION; }

std::optional<int> parseFlags(int argc, const char* const* argv, Options& o, std::ostream& out,
                              std::ostream& err) {
  // Fewer would make the bots' own reading part of the tick spread at 5,000.
  o.load.threads = std::min(8, cores());
  // Both thread counts are set before the options are added, so that the help shows the real
  // default and a flag can still replace it: 4 on 4 cores, 8 on 32.
  o.writerThreads = std::min(8, cores());
  CLI::App app(
      "Loads a running fernwick server (or the built-in floor, or both in turn) with bots and prints a table "
      "and, "
      "last on standard output, one JSON line with every figure; or runs one of the helpers.",
      "fernwick-bench");
  app.set_version_flag("--version", versionLine(), "Print the version and exit");
  // Declared here because the --web option writes into it during the parse.
  std::string web;
  addLoadFlags(app, o, web);
  addOtherFlags(app, o);
  // A status means that the run ends here, as after --help, --version or a bad flag; nullopt goes
  // on to the checks below.
  if (auto status = runFlagParse(app, argc, argv, "fernwick-bench", versionLine(), out, err)) return status;
  // The result needs no look: the option's check has accepted the same text. Without --web the
  // port stays 0, which checkTogether() relies on.
  if (!web.empty()) parseAddress(web, o.load.webHost, o.load.webPort);
  if (std::string reason = checkTogether(o); !reason.empty()) {
    err << "fernwick-bench: " << reason << "\n" << app.help();
    return 2;
  }
  return std::nullopt;
}

}  // namespace fernwick::bench
