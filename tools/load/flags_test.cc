/*
 * Runs parseFlags() on lists of arguments and checks the exit status, the options and what went to
 * each output stream. parse() stands in for main: it puts the program name first and gathers
 * everything in a Parsed, with fresh Options every time, so no case sees the flags of another. Two
 * of the tests are tables, one pairing arguments with a condition on the options, the other with
 * text that the first error line must contain.
 */
#include "tools/load/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fernwick::bench {
namespace {

// exit is nullopt when the tool would go on and run; otherwise it is the status the process would
// end with.
struct Parsed {
  std::optional<int> exit;
  Options options;
  std::string out, err;
};

// argv only borrows the characters of args, which the caller keeps alive for the whole call. The
// first entry is the program name, so args holds flags alone.
Parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"fernwick-bench"};
  for (const auto& a : args) argv.push_back(a.c_str());
  Parsed p;
  std::ostringstream out, err;
  p.exit = parseFlags(static_cast<int>(argv.size()), argv.data(), p.options, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// The bare tool loads the game's own port on loopback: the defaults that
// bench/run and the manual page rely on.
TEST(BenchFlags, NoFlagsMeanTheDefaults) {
  Parsed p = parse({});
  // Stops the test here on a failure, since the options mean nothing after a refused parse; the
  // error text is printed with it.
  ASSERT_EQ(p.exit, std::nullopt) << p.err;
  const Options& o = p.options;
  EXPECT_EQ(o.load.host, "127.0.0.1");
  // Written as a number, not as kListenPort, so that a change of the constant shows up here.
  EXPECT_EQ(o.load.port, 6969);
  EXPECT_EQ(o.load.bots, 100);
  EXPECT_EQ(o.load.first, 0);
  EXPECT_EQ(o.load.prefix, "bot");
  EXPECT_EQ(o.load.inflight, 200);
  EXPECT_EQ(o.load.seconds, 20);
  EXPECT_EQ(o.load.chatEvery, 0);
  EXPECT_EQ(o.load.handshakeTimeoutSeconds, 60);
  EXPECT_EQ(o.load.receiveBuffer, 0);
  EXPECT_EQ(o.load.label, "load");
  EXPECT_EQ(o.load.transport, TransportMix::kTcp);
  EXPECT_TRUE(o.load.bindSource && o.load.kernelTimestamps && !o.load.login);
  // The default follows the cores of the machine that runs the test, so only its bounds can be
  // checked: at least 1, at most 8.
  EXPECT_GE(o.load.threads, 1);
  EXPECT_LE(o.load.threads, 8);
  // Both defaults are worked out by the same rule, so they agree on any machine.
  EXPECT_EQ(o.writerThreads, o.load.threads);
  EXPECT_EQ(o.dir, ".");
  EXPECT_FALSE(o.floor || o.compare || o.compareTransports || o.storm || o.quietFirst || o.floorServe);
  EXPECT_TRUE(o.ratio.empty() && o.beforeAfter.empty() && o.markdown.empty() && o.db.empty());
  // A parse that succeeds prints nothing on either stream.
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

TEST(BenchFlags, EachFlagSetsItsOption) {
  // holds looks only at the options its own arguments name; the defaults of the others are the
  // concern of the test above. Each set must also pass the checks on flags that go together, which
  // is why the WebSocket cases bring --web along.
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Options&)> holds;
  };
  const Case cases[] = {
      {{"--host", "10.0.0.2", "--port", "7000"},
       [](auto& o) { return o.load.host == "10.0.0.2" && o.load.port == 7000; }},
      {{"--bots", "5000", "--first", "250", "--prefix", "p"},
       [](auto& o) { return o.load.bots == 5000 && o.load.first == 250 && o.load.prefix == "p"; }},
      {{"--login", "--inflight", "50", "--seconds", "2.5"},
       [](auto& o) { return o.load.login && o.load.inflight == 50 && o.load.seconds == 2.5; }},
      {{"--chat-every", "10", "--threads", "3", "--handshake-timeout", "120"},
       [](auto& o) {
         return o.load.chatEvery == 10 && o.load.threads == 3 && o.load.handshakeTimeoutSeconds == 120;
       }},
      {{"--server-pid", "4242", "--label", "x y", "--quiet-first"},
       [](auto& o) { return o.serverPid == 4242 && o.load.label == "x y" && o.quietFirst; }},
      {{"--no-bind", "--user-clock", "--rcvbuf", "65536"},
       [](auto& o) {
         // The first two fields start out true, so this shows that their flags turn them off.
         return !o.load.bindSource && !o.load.kernelTimestamps && o.load.receiveBuffer == 65536;
       }},
      {{"--transport", "ws", "--web", "127.0.0.2:8080"},
       [](auto& o) {
         // One text fills two fields: it is split at the colon into host and port.
         return o.load.transport == TransportMix::kWebSocket && o.load.webHost == "127.0.0.2" &&
                o.load.webPort == 8080;
       }},
      {{"--transport", "mixed", "--web", "127.0.0.1:1"},
       [](auto& o) { return o.load.transport == TransportMix::kMixed; }},
      {{"--compare-transports", "--web", "127.0.0.1:8080"}, [](auto& o) { return o.compareTransports; }},
      {{"--compare", "--writer-threads", "2"},
       [](auto& o) { return o.compare && !o.floor && o.writerThreads == 2; }},
      {{"--floor"}, [](auto& o) { return o.floor; }},
      {{"--floor-serve", "--ready-fd", "7", "--writer-threads", "4"},
       [](auto& o) { return o.floorServe && o.readyFd == 7 && o.writerThreads == 4; }},
      {{"--storm", "--db", "f.db", "--login"}, [](auto& o) { return o.storm && o.db == "f.db"; }},
      {{"--storm", "--store", "postgresql"}, [](auto& o) { return o.storm && o.store == "postgresql"; }},
      {{"--hold-lock", "1.5", "--db", "f.db"}, [](auto& o) { return o.holdLock == 1.5 && o.db == "f.db"; }},
      {{"--ratio", "a.json", "b.json"},
       [](auto& o) {
         // Both values are kept, in the order given; the order matters for a ratio A/B.
         return o.ratio == std::vector<std::string>{"a.json", "b.json"};
       }},
      {{"--before-after", "a", "b"},
       [](auto& o) {
         return o.beforeAfter == std::vector<std::string>{"a", "b"};
       }},
      {{"--sqlite-inserts", "1000", "--dir", "/tmp"},
       [](auto& o) { return o.sqliteInserts == 1000 && o.dir == "/tmp"; }},
      {{"--markdown", "m", "--plot-data", "p", "--transports-markdown", "t"},
       [](auto& o) { return o.markdown == "m" && o.plotData == "p" && o.transportsMarkdown == "t"; }},
  };
  // EXPECT lets the loop go on after a failure, and each message prints the arguments, since the
  // line number is the same for all cases.
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.exit, std::nullopt) << testing::PrintToString(c.args) << "\n" << p.err;
    EXPECT_TRUE(c.holds(p.options)) << testing::PrintToString(c.args);
  }
}

// A flag that cannot be used ends the tool with 2, one line saying why and
// the usage, all on standard error.
TEST(BenchFlags, UnusableFlagsExitTwoWithTheReasonAndTheUsage) {
  // reason need only occur somewhere in the first line, so the parser's own wording around it may
  // change.
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // in the first line
  };
  // The cases down to the stray word fail in the parse itself; from --bots 0 on they parse well
  // and are refused by checkTogether(). Those must pass its earlier checks to reach the one they
  // are meant for: the --floor case gives --web, or the missing address would be reported instead.
  // In the last case 64000 + 1 is one more than the addresses allow.
  const Case cases[] = {
      {{"--nonsense"}, "--nonsense"},
      {{"--bots"}, "--bots"},
      {{"--bots", "many"}, "many"},
      {{"--port", "70000"}, "70000"},
      {{"--port", "0"}, "0"},
      {{"--transport", "udp"}, "udp"},
      {{"--store", "mysql"}, "mysql"},
      {{"--web", "localhost:8080"}, "takes ADDR:PORT with an IPv4 address"},
      {{"--web", "127.0.0.1:65536"}, "takes ADDR:PORT with an IPv4 address"},
      {{"--ratio", "only-one.json"}, "--ratio"},
      {{"stray"}, "stray"},
      {{"--bots", "0"},
       "--bots, --inflight, --threads and --writer-threads must be at least 1; others not negative"},
      {{"--seconds", "-1"}, "others not negative"},
      {{"--writer-threads", "0"}, "must be at least 1"},
      {{"--transport", "ws"}, "WebSocket bots need --web ADDR:PORT"},
      {{"--compare-transports"}, "WebSocket bots need --web ADDR:PORT"},
      {{"--transport", "mixed", "--web", "127.0.0.1:8080", "--floor"},
       "the floor speaks TCP only: --floor and --compare go with --transport tcp"},
      {{"--hold-lock", "2"}, "--hold-lock needs --db FILE"},
      {{"--bots", "64000", "--first", "1"}, "too many bots for one source address each (at most 64000)"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(p.exit, 2) << what;
    EXPECT_EQ(p.out, "") << what;
    // Cuts off the usage that follows, so the reason has to stand in the very first line.
    const std::string first = p.err.substr(0, p.err.find('\n'));
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the prefix.
    EXPECT_EQ(first.rfind("fernwick-bench: ", 0), 0u) << what << ": " << first;
    EXPECT_NE(first.find(c.reason), std::string::npos) << what << ": " << first;
    EXPECT_NE(p.err.find("--bots"), std::string::npos) << what << ": the usage follows";
  }
  // Without a source address per bot, the cap does not apply.
  EXPECT_EQ(parse({"--bots", "64000", "--first", "1", "--no-bind"}).exit, std::nullopt);
}

// Asking for help or the version is no error: status 0, and nothing on standard error.
TEST(BenchFlags, HelpAndVersionGoToStandardOutput) {
  Parsed version = parse({"--version"});
  EXPECT_EQ(version.exit, 0);
  // Compared in full with its newline, so this line and the next change together with the version.
  EXPECT_EQ(version.out, "fernwick-bench 0.1.0\n");
  EXPECT_EQ(versionLine(), "fernwick-bench 0.1.0");
  EXPECT_EQ(version.err, "");
  for (const char* help : {"--help", "-h"}) {
    Parsed p = parse({help});
    EXPECT_EQ(p.exit, 0) << help;
    EXPECT_EQ(p.err, "") << help;
    // A sample across the help's groups, not the full list.
    for (const char* flag :
         {"--host", "--transport", "--compare", "--storm", "--before-after", "--version"}) {
      EXPECT_NE(p.out.find(flag), std::string::npos) << help << " lists " << flag;
    }
    // Its empty group name keeps it out of the help. The full name is searched for because
    // --floor, which does belong there, is the start of it.
    EXPECT_EQ(p.out.find("--floor-serve"), std::string::npos) << "the floor's own process is no user's flag";
  }
}

}  // namespace
}  // namespace fernwick::bench
