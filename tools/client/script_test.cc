// Script mode: what a script may say, and fernwick-client playing scripts
// against the in-process server and against the real server binary.
#include "tools/client/script.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "testing/fd.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "tools/client/run_process.h"

namespace fernwick::tools {
namespace {

using namespace std::chrono_literals;
using Kind = ScriptCommand::Kind;
using fernwick::test::TempDir;
using fernwick::test::TestServer;
using test::runProcess;

// ---------------------------------------------------------------------------
// Parsing

TEST(ScriptParse, EveryCommandWithItsArguments) {
  auto parsed = parseScript(
      "# a comment, then a blank line\n"
      "\n"
      "register ann s3cret\r\n"
      "  move -3 2147483647\n"
      "say   hello,  world  \n"
      "wait 0.25\n"
      "expect-player bob\n"
      "expect-player ann -3 2147483647\n"
      "expect-chat ann connected\n"
      "quit\n"
      "login ann s3cret",
      "demo");
  // An ASSERT, because the next line reads the value, which is there only if parsing succeeded.
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  const auto& c = *parsed;
  // Also an ASSERT: the checks below index up to c[8].
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0].kind, Kind::kRegister);
  EXPECT_EQ(c[0].line, 3);
  EXPECT_EQ(c[0].name, "ann");
  EXPECT_EQ(c[0].password, "s3cret") << "the carriage return of a CRLF file is no part of it";
  EXPECT_EQ(c[1].kind, Kind::kMove);
  // 2147483647 is the largest int32_t; the fault table below has the first number past it.
  EXPECT_EQ(std::pair(c[1].x, c[1].y), std::pair(-3, 2147483647));
  EXPECT_EQ(c[2].text, "hello,  world") << "inner spaces kept";
  EXPECT_EQ(c[3].duration, 250ms);
  EXPECT_FALSE(c[4].hasPosition);
  EXPECT_EQ(c[4].name, "bob");
  EXPECT_TRUE(c[5].hasPosition);
  EXPECT_EQ(std::pair(c[5].x, c[5].y), std::pair(-3, 2147483647));
  EXPECT_EQ(c[6].text, "ann connected");
  EXPECT_EQ(c[7].kind, Kind::kQuit);
  EXPECT_EQ(c[8].kind, Kind::kLogin);
  EXPECT_EQ(c[8].line, 11);
}

TEST(ScriptParse, FaultsNameTheLineAndWhatIsWrong) {
  struct Case {
    std::string line;
    std::string message;
  };
  // Most rows fail on their own words. The last is well formed and fails only because the script
  // around it is already logged in.
  const std::vector<Case> cases = {
      {"dance",
       "unknown command 'dance' (commands: register, login, move, say, wait, expect-player, "
       "expect-chat, quit)"},
      {"move 1", "move takes 2 words (usage: move X Y)"},
      {"move 1 east", "move: X and Y are whole numbers from -2147483648 to 2147483647"},
      {"move 1 2147483648", "move: X and Y are whole numbers from -2147483648 to 2147483647"},
      {"say", "say needs a text"},
      {"expect-chat   ", "expect-chat needs a text"},
      {"wait", "wait takes one word (usage: wait SECONDS)"},
      {"wait soon", "wait: SECONDS is a number from 0 to 3600"},
      {"wait -1", "wait: SECONDS is a number from 0 to 3600"},
      {"wait 3601", "wait: SECONDS is a number from 0 to 3600"},
      {"expect-player", "expect-player takes a name, or a name and X Y"},
      {"expect-player ann 1", "expect-player takes a name, or a name and X Y"},
      {"expect-player ann 1 up", "expect-player: X and Y are whole numbers"},
      {"quit now", "quit takes nothing (usage: quit)"},
      {"login ann", "login takes 2 words (usage: login NAME PASSWORD)"},
      {"register ann pw", "already logged in here: quit first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parseScript("login ann pw\n" + c.line + "\nquit\n", "f.txt");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(parsed.message(), "f.txt:2: " + c.message);
  }
  auto before = parseScript("# no login yet\nmove 1 1\n", "f.txt");
  EXPECT_EQ(before.message(), "f.txt:2: not logged in here: register or login first");
  auto after = parseScript("login a b\nquit\nsay hi\n", "f.txt");
  EXPECT_EQ(after.message(), "f.txt:3: not logged in here: register or login first");
}

// ---------------------------------------------------------------------------
// Playing scripts

const std::string kClient = FERNWICK_CLIENT_BINARY;

// Runs fernwick-client on a script written to a file named s.txt.
test::Ran play(const std::string& script, std::vector<std::string> flags) {
  // Lives until play returns, so the script file is there for the client's whole run.
  TempDir dir("fernwick-script");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client opens it.
  std::ofstream(dir.file("s.txt")) << script;
  std::vector<std::string> argv = {kClient, "--script", dir.file("s.txt")};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // A client still running after 20 s is killed and fails the test, with an exit code of -1.
  auto ran = runProcess(argv, 20s);
  // Messages name the file as given; tests compare them as "s.txt:N: ...".
  for (std::string* text : {&ran.out, &ran.err}) {
    // Removes every occurrence of the directory and its slash, so "DIR/s.txt:2: ..." becomes
    // "s.txt:2: ...". The + 1 is for the slash. Each pass shortens the text, so the loop ends.
    for (size_t at; (at = text->find(dir.path() + "/")) != std::string::npos;)
      text->erase(at, dir.path().size() + 1);
  }
  return ran;
}

std::vector<std::string> portFlag(uint16_t port) { return {"--port", std::to_string(port)}; }

TEST(ScriptPlay, ASessionPlaysThroughAndLeavesItsPlaceSaved) {
  TestServer server;
  auto ran = play(
      "register ann pw\n"
      "move -2 7\n"
      "say hi there\n"
      "expect-player ann -2 7\n"
      "expect-chat ann connected\n"
      "expect-chat hi there\n"
      "quit\n"
      "login ann pw\n"
      "expect-player ann -2 7\n"
      "wait 0.2\n",  // ends logged in: the end of the script leaves
      portFlag(server.port()));
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_NE(ran.out.find("s.txt:1: register: ann is player 1 at (5, 5)\n"), std::string::npos) << ran.out;
  // The place is already in the welcome of the second login, before any snapshot has come.
  EXPECT_NE(ran.out.find("s.txt:8: login: ann is player 1 at (-2, 7)\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("s.txt:10: quit: left\n"), std::string::npos) << ran.out;
  // Two sessions, two disconnects: the written quit and the added one.
  EXPECT_EQ(server.log.count("Player 1 requested disconnect"), 2u);
  EXPECT_EQ(server.stored(1), (db::Position{-2, 7}));
  auto chat = server.chatLog();
  // Exactly one, so the line was neither lost nor posted again by the second login.
  EXPECT_EQ(std::count(chat.begin(), chat.end(), "hi there"), 1);
}

// A port where nothing listens: taken, then let go.
uint16_t closedPort() {
  // sin_port stays 0 from the braces below, so bind lets the kernel choose a free port and
  // getsockname reads which one. listen is not called, so a connection to it is refused.
  fernwick::test::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The address holds the port in network byte order; the --port flag needs the plain number.
  return ntohs(addr.sin_port);
}

// The failed command's line and why, on stderr, and exit status 1; what
// ran before it is on stdout.
TEST(ScriptPlay, AFailedCommandStopsTheScriptAndSaysWhy) {
  // One server serves all the rows, so each row that registers uses a name of its own.
  TestServer server;
  // bob exists with another password, so the "refused" row tests a wrong password and not an
  // unknown name.
  server.ctx().store.RegisterPlayer("bob", "right").value();
  struct Case {
    std::string name;
    std::string script;
    std::string errStart;  // the whole first part of stderr
    std::string errRest;   // and what the rest contains
  };
  // Where a message holds a tick number, which differs from run to run, errStart stops before it
  // and errRest takes up after it.
  const std::vector<Case> cases = {
      {"nobody shows", "register ann pw\nexpect-player nobody\n",
       "s.txt:2: expect-player: no snapshot showed nobody within 0.3 s (last tick ", ": ann at (5, 5))\n"},
      {"not at that place", "register cat pw\nexpect-player cat 1 1\n",
       "s.txt:2: expect-player: no snapshot showed cat at (1, 1) within 0.3 s", "cat at (5, 5)"},
      {"no such line", "register dan pw\nexpect-chat nope\n",
       "s.txt:2: expect-chat: no chat line \"nope\" within 0.3 s (last lines: ", "\"dan connected\")\n"},
      {"refused", "login bob wrong\nquit\n", "s.txt:1: login: refused: invalid username or password\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = portFlag(server.port());
    // Shortens the wait of an expectation, which would otherwise take its full time in the first
    // three rows. It is also the "0.3 s" in their messages.
    flags.insert(flags.end(), {"--timeout", "0.3"});
    auto ran = play(c.script, flags);
    EXPECT_EQ(ran.exitCode, 1);
    // Comparing from the first character also shows that nothing was written to stderr before this
    // message.
    EXPECT_EQ(ran.err.substr(0, c.errStart.size()), c.errStart) << ran.err;
    EXPECT_NE(ran.err.find(c.errRest), std::string::npos) << ran.err;
  }

  uint16_t nowhere = closedPort();
  auto ran = play("register ann pw\n", portFlag(nowhere));
  EXPECT_EQ(ran.exitCode, 1);
  EXPECT_EQ(ran.err, fmt::format("s.txt:1: register: connect 127.0.0.1:{}: connection refused\n", nowhere));
}

TEST(ScriptPlay, UsageFaultsExitWithTwoBeforeConnecting) {
  auto bad = play("login ann pw\nmove 1\n", portFlag(closedPort()));
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "fernwick-client: s.txt:2: move takes 2 words (usage: move X Y)\n");
  auto missing = runProcess({kClient, "--script", "/nonexistent/s.txt"}, 10s);
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "fernwick-client: cannot read /nonexistent/s.txt: No such file or directory\n");
  // 70000 is above 65535, the largest port number.
  auto flag = runProcess({kClient, "--port", "70000"}, 10s);
  EXPECT_EQ(flag.exitCode, 2);
  EXPECT_NE(flag.err.find("--port"), std::string::npos) << flag.err;
  auto help = runProcess({kClient, "--help"}, 10s);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("expect-player NAME [X Y]"), std::string::npos) << help.out;
}

// The real binary on its fixed port, as `make run` starts it, in a network
// namespace of its own so that the port is free and nothing else reaches
// it; the client runs with its default host and port.
TEST(ScriptPlay, PlaysAgainstTheServerBinaryOnItsOwnPort) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the binary's port 6969 gets a network namespace of its own";
  TempDir dir("fernwick-script-binary");
  // The script waits for its own move and line to show, leaves, then logs in again to find the
  // place the server kept.
  std::ofstream(dir.file("s.txt")) << "register ann pw\n"
                                      "move 12 -3\n"
                                      "say smoke check\n"
                                      "expect-chat smoke check\n"
                                      "expect-player ann 12 -3\n"
                                      "quit\n"
                                      "login ann pw\n"
                                      "expect-player ann 12 -3\n"
                                      "quit\n";
  // The shell waits (bounded) for the server's start-up line, plays, and
  // stops the server it started by its id.
  const std::string shell = R"(
    ip link set lo up || exit 90
    cd "$1" && "$2" >server.out 2>server.err & server=$!
    tries=0
    until grep -q "listening" "$1/server.out" 2>/dev/null; do
      tries=$((tries + 1)); [ $tries -gt 200 ] && { kill $server; exit 91; }
      sleep 0.05
    done
    "$3" --script "$1/s.txt"; status=$?
    kill $server; wait $server
    exit $status)";
  // After the shell text, "sh" becomes $0, so the directory is $1, the server $2 and the client
  // $3. The 30 s limit leaves room for the start-up loop, whose 200 sleeps of 0.05 s take about 10
  // s.
  auto ran = runProcess(
      {"unshare", "-n", "--", "sh", "-c", shell, "sh", dir.path(), FERNWICK_SERVER_BINARY, kClient}, 30s);
  // Even root may be denied a new namespace, for example in a container, so this skips the test
  // instead of failing it.
  if (ran.err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "no network namespace: " << ran.err;
  // 90 and 91 come from the shell text, apart from the client's own 0, 1 and 2, so a failed set-up
  // is not mistaken for a failed script.
  ASSERT_NE(ran.exitCode, 90) << "could not bring up the namespace's loopback: " << ran.err;
  ASSERT_NE(ran.exitCode, 91) << "the server did not start: " << ran.err;
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("s.txt:7: login: ann is player 1 at (12, -3)"), std::string::npos) << ran.out;
  // The shell sent the server's stderr to this file in dir, and the text searched for below is in
  // that log.
  fernwick::test::Fd log(open(dir.file("server.err").c_str(), O_RDONLY | O_CLOEXEC));
  std::string text = fernwick::test::readToEnd(log.get());
  EXPECT_NE(text.find("Player 1 requested disconnect"), std::string::npos) << text;
}

}  // namespace
}  // namespace fernwick::tools
