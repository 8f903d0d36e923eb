// The binary's command line: what the bare binary still does, what each
// flag changes, and how a flag that cannot be used is reported. Each test
// runs the binary in a network namespace of its own (server_process.h).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "testing/test_client.h"
#include "testing/ws_client.h"
#include "tests/server_process.h"

namespace fernwick::test {
namespace {

// The TCP ports something listens on in this thread's network namespace.
std::set<uint16_t> listeningPorts() {
  // A set drops the repeats when a port is listened on in both tables, and it lets a test compare
  // the whole result whatever the order of the rows.
  std::set<uint16_t> ports;
  // A network namespace belongs to a thread. /proc/self/net would show the main thread's
  // namespace, while thread-self follows the thread that calls this.
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The kernel writes the socket state in hex, and 0A is LISTEN. Established or closing
      // connections also have rows here, so without this test their local ports would count too.
      if (state != "0A") continue;
      // The local address is hex IP, colon, hex port, so the port is what follows the last colon,
      // read in base 16: "0100007F:1B39" gives 0x1B39, which is 6969.
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

TEST(Flags, HelpAndVersionPrintAndExitWithZero) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  {
    // The block ends this ServerProcess before the next one starts in the same directory.
    ServerProcess server(cwd.path(), false, -1, -1, {"--help"});
    EXPECT_EQ(server.exitCode(), 0);
    for (const char* flag :
         {"Usage: fernwick-server", "--port", "--db", "--web ADDR:PORT", "--web-root", "--version"}) {
      EXPECT_NE(server.out().find(flag), std::string::npos) << flag << " in\n" << server.out();
    }
    EXPECT_EQ(server.err(), "");
  }
  ServerProcess server(cwd.path(), false, -1, -1, {"--version"});
  EXPECT_EQ(server.exitCode(), 0);
  // The whole output is compared, so a change of the version has to be made here as well.
  EXPECT_EQ(server.out(), "fernwick-server 0.1.0\n");
  EXPECT_EQ(server.err(), "");
  // Neither started a server.
  EXPECT_FALSE(std::ifstream(cwd.file("fernwick.db")).good());
}

TEST(Flags, AFlagThatCannotBeUsedExitsWithTwoAReasonAndTheUsage) {
  ENTER_OWN_NETWORK(ns);
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // the first line holds it
  };
  // 0 and 70000 lie outside the usable port range, "http" is no number, and the bare --port has no
  // value. In "::1:8080" nothing tells where the IPv6 address ends and the port begins, hence the
  // call for brackets.
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"--port", "0"}, "--port"},
      {{"--port", "70000"}, "--port"},
      {{"--port", "http"}, "--port"},
      {{"--port"}, "--port"},
      {{"--web", "8080"}, "missing port in address"},
      {{"--web", "::1:8080"}, "brackets"},
      {{"--web", "[::1]:99999"}, "the port must be a number"},
      {{"--web", ":8080"}, "missing host"},
      {{"extra"}, "extra"},
  };
  for (const auto& c : cases) {
    // args[1] is read only when there is one: the bare "--port" case has a single argument.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // Each case gets a directory of its own, so a database file made by one case could not fail
    // the check at the end of another.
    TempDir cwd;
    ServerProcess server(cwd.path(), false, -1, -1, c.args);
    EXPECT_EQ(server.exitCode(), 2);
    auto lines = linesOf(server.err());
    // The reason and the usage take at least two lines. This has to be an ASSERT because lines[0]
    // is read next.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("fernwick-server: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(server.err().find("Usage: fernwick-server [OPTIONS]"), std::string::npos) << server.err();
    EXPECT_EQ(server.out(), "");
    EXPECT_FALSE(std::ifstream(cwd.file("fernwick.db")).good());
  }
}

TEST(Flags, TheBareBinaryListensOnTheGamePortAlone) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  ServerProcess server(cwd.path());
  // The printed line is the sign that the socket listens. Reading the port table without this wait
  // could find it still empty.
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :6969\n"));
  // Comparing the whole set also shows that no web port is open when --web is not given.
  EXPECT_EQ(listeningPorts(), std::set<uint16_t>{kPort});
  EXPECT_EQ(server.out(), "Server is listening on port :6969\n");
  EXPECT_TRUE(std::ifstream(cwd.file("fernwick.db")).good());
}

TEST(Flags, PortAndDbTakeEffect) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd, elsewhere;
  const std::string db = elsewhere.file("game.db");
  ServerProcess server(cwd.path(), false, -1, -1, {"--port", "7070", "--db", db});
  ASSERT_TRUE(server.waitForOutput("Server is listening on port :7070\n"));
  EXPECT_EQ(listeningPorts(), std::set<uint16_t>{7070});
  auto client = TestClient::connect("127.0.0.1", 7070);
  ASSERT_TRUE(client);
  auto welcome = client->authenticate(build::registration("flagged", "pw"));
  ASSERT_TRUE(welcome && welcome->auth_success());
  EXPECT_EQ(RawDb(db).rows("SELECT username FROM players"),
            (std::vector<std::vector<std::string>>{{"flagged"}}));
  EXPECT_FALSE(std::ifstream(cwd.file("fernwick.db")).good());
}

TEST(Flags, WebServesTheBuildTreesWebRootAndPlay) {
  ENTER_OWN_NETWORK(ns);
  TempDir cwd;
  ServerProcess server(cwd.path(), false, -1, -1, {"--web", "127.0.0.1:8080"});
  // This is the later of the two lines, so once it is there the output is complete enough to
  // compare as a whole.
  ASSERT_TRUE(server.waitForOutput("Web client at http://127.0.0.1:8080/\n"));
  EXPECT_EQ(server.out(), "Server is listening on port :6969\nWeb client at http://127.0.0.1:8080/\n");
  // The outer parentheses keep the comma between the two ports from splitting the macro's
  // arguments.
  EXPECT_EQ(listeningPorts(), (std::set<uint16_t>{kPort, 8080}));
  // Without --web-root: share/fernwick beside the binary in the build tree,
  // which the build fills.
  HttpReply proto = httpGet(8080, "/actions.proto");
  EXPECT_EQ(proto.status, 200);
  // Looking into the body shows that the real file came back and not just some page with status
  // 200.
  EXPECT_NE(proto.body.find("message ActionBatch"), std::string::npos);
  auto ws = WsClient::connect(8080);
  ASSERT_TRUE(ws);
  auto welcome = ws->authenticate(build::registration("browser", "pw"));
  EXPECT_TRUE(welcome && welcome->auth_success());
}

TEST(Flags, TheInstalledLayoutsWebRootIsFoundBesideTheBinary) {
  ENTER_OWN_NETWORK(ns);
  // <prefix>/bin/fernwick-server and <prefix>/share/fernwick/index.html.
  TempDir prefix, cwd;
  // mkdir makes one level at a time, so share has to exist before share/fernwick.
  mkdir(prefix.file("bin").c_str(), 0755);
  mkdir(prefix.file("share").c_str(), 0755);
  mkdir(prefix.file("share/fernwick").c_str(), 0755);
  // The temporary stream is flushed and closed at the end of this statement, before the server
  // starts.
  std::ofstream(prefix.file("share/fernwick/index.html")) << "<p>installed</p>";
  const std::string binary = prefix.file("bin/fernwick-server");
  {
    // The block closes both streams before the copy is run. Linux refuses to execute a file that
    // is still open for writing, and unflushed bytes would leave the binary cut short.
    std::ifstream from(FERNWICK_SERVER_BINARY, std::ios::binary);
    std::ofstream to(binary, std::ios::binary);
    to << from.rdbuf();
  }
  // A file made by ofstream has no execute permission.
  chmod(binary.c_str(), 0755);
  ServerProcess server(cwd.path(), false, -1, -1, {"--web", "localhost:8080"}, binary);
  ASSERT_TRUE(server.waitForOutput("Web client at http://localhost:8080/\n")) << server.err();
  // This text exists only under the prefix, so a page taken from the build tree's web root would
  // not match.
  EXPECT_EQ(httpGet(8080, "/").body, "<p>installed</p>");
}

TEST(Flags, AWebListenerThatCannotStartEndsTheStartWithOne) {
  ENTER_OWN_NETWORK(ns);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string logged;
  };
  TempDir cwd;
  const std::vector<Case> cases = {
      {"no such web root",
       {"--web", "127.0.0.1:8080", "--web-root", cwd.file("nowhere")},
       "Failed to open the web root: "},
      {"the web port is the game's", {"--web", "127.0.0.1:6969"}, "Failed to listen on 127.0.0.1:6969: "},
      {"an address of no host",
       {"--web", "no-such-host.invalid:8080"},
       "Failed to listen on no-such-host.invalid:8080: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(cwd.path(), false, -1, -1, c.args);
    EXPECT_EQ(server.exitCode(), 1);
    auto lines = server.logLines();
    ASSERT_EQ(lines.size(), 1u) << server.err();
    EXPECT_TRUE(messageOf(lines[0]).starts_with(c.logged)) << lines[0];
    EXPECT_EQ(server.out(), "");
  }
}

}  // namespace
}  // namespace fernwick::test
