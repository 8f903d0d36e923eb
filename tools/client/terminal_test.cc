// The interactive client as a person uses it: fernwick-client in a tmux
// pane against the in-process server, driven by keys (send-keys) and read
// off the screen (capture-pane). Skipped where tmux is missing.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "testing/fd.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "tools/client/run_process.h"

namespace fernwick::tools {
namespace {

using namespace std::chrono_literals;
using fernwick::test::TempDir;
using fernwick::test::TestServer;
using test::runProcess;

bool haveTmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Code points, so that a column on the screen is an index here.
std::u32string decodeUtf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A tmux server of the test's own (its own socket), one pane running a
// command in a UTF-8 locale; the pane stays after the command ends so its
// last screen can be read. Killed with the object.
class Tmux {
 public:
  Tmux(int columns, int rows, const std::vector<std::string>& command)
      : socket_(fmt::format("fernwick-test-{}-{}", getpid(), next_++)) {
    std::ofstream(dir_.file("tmux.conf")) << "set -g remain-on-exit on\nset -g status off\n";
    std::vector<std::string> argv = {"tmux",
                                     "-u",
                                     "-L",
                                     socket_,
                                     "-f",
                                     dir_.file("tmux.conf"),
                                     "new-session",
                                     "-d",
                                     "-s",
                                     "main",
                                     "-x",
                                     std::to_string(columns),
                                     "-y",
                                     std::to_string(rows),
                                     "--",
                                     "env",
                                     "LANG=C.UTF-8",
                                     "LC_ALL=C.UTF-8",
                                     "TERM=tmux-256color"};
    argv.insert(argv.end(), command.begin(), command.end());
    auto ran = runProcess(argv, 10s);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    commandEnded();  // learns the command's process id while it runs
  }
  ~Tmux() { tmux({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  test::Ran tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-u", "-L", socket_});
    return runProcess(args, 10s);
  }
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "main"};
    args.insert(args.end(), keys.begin(), keys.end());
    EXPECT_EQ(tmux(args).exitCode, 0);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "main"}).out; }
  // The command has ended: its process is gone or a zombie (tmux may be
  // slow to reap it, and so to report its exit status).
  bool commandEnded() {
    if (panePid_ == 0) {
      std::string out = tmux({"display-message", "-p", "-t", "main", "#{pane_pid}"}).out;
      panePid_ = std::atoi(out.c_str());
      if (panePid_ <= 0) return false;
    }
    fernwick::test::Fd stat(open(fmt::format("/proc/{}/stat", panePid_).c_str(), O_RDONLY | O_CLOEXEC));
    if (stat.get() < 0) return true;
    std::string text = fernwick::test::readToEnd(stat.get());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }
  void resize(int columns, int rows) {
    EXPECT_EQ(tmux({"resize-window", "-t", "main", "-x", std::to_string(columns), "-y", std::to_string(rows)})
                  .exitCode,
              0);
  }

  // Waits until the screen satisfies pred; on failure the test shows the
  // last screen.
  bool waitFor(const std::function<bool(const std::string&)>& pred, const std::string& what) {
    std::string last;
    bool ok = fernwick::test::eventually([&] { return pred(last = screen()); });
    if (!ok) ADD_FAILURE() << "the screen never showed " << what << "; it showed:\n" << last;
    return ok;
  }
  bool waitForText(const std::string& text) {
    return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; },
                   "\"" + text + "\"");
  }

 private:
  static inline std::atomic<int> next_{0};
  int panePid_ = 0;
  TempDir dir_{"fernwick-tmux"};
  const std::string socket_;
};

// Where a character stands on the screen: (row, column), or (-1, -1). Only
// the map's rows (under the title, inside the frame) are searched.
std::pair<int, int> findOnMap(const std::string& screen, char32_t mark, int mapColumns) {
  auto lines = linesOf(screen);
  for (int row = 1; row < static_cast<int>(lines.size()); ++row) {
    auto line = decodeUtf8(lines[static_cast<size_t>(row)]);
    auto col = line.substr(0, static_cast<size_t>(mapColumns)).find(mark);
    if (col != std::u32string::npos) return {row, static_cast<int>(col)};
  }
  return {-1, -1};
}

TEST(TerminalClient, LogInMoveChatResizeAndLeave) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/bootstrap installs it)";
  TestServer server;
  Tmux tmux(100, 30, {FERNWICK_CLIENT_BINARY, "--port", std::to_string(server.port())});

  // The form, a refusal shown on it, then a registration.
  ASSERT_TRUE(tmux.waitForText("Name:"));
  EXPECT_TRUE(tmux.screen().find("(*) Log in   ( ) Register") != std::string::npos);
  tmux.keys({"ann", "Enter", "wrong", "Enter", "Enter"});
  ASSERT_TRUE(tmux.waitForText("The server says: invalid username or password"));
  tmux.keys({"Up", "C-u", "secret", "Enter", "Right", "Enter"});

  // The map with the player at its middle, the legend, the chat, the status.
  ASSERT_TRUE(tmux.waitForText("ann (player 1) at (5, 5)"));
  ASSERT_TRUE(tmux.waitFor(
      [](const std::string& s) {
        return s.find("@ ann (5, 5) you") != std::string::npos &&
               s.find("* ann connected") != std::string::npos && s.find("| 1 online |") != std::string::npos;
      },
      "the legend, the chat line and the status"));
  const int mapColumns = 100 - 33;  // the legend takes a third
  auto self = findOnMap(tmux.screen(), U'@', mapColumns);
  ASSERT_NE(self.first, -1) << tmux.screen();

  // Another player, by the initial of its name, where it stands.
  auto bob = client::Client::connect("127.0.0.1", server.port(), {.bindAddress = server.freshSource()});
  ASSERT_TRUE(bob.ok());
  ASSERT_TRUE((*bob)->registerAccount("bob", "pw").ok());
  ASSERT_TRUE((*bob)->startReceiving({}, {}).ok());
  ASSERT_TRUE((*bob)->move(8, 3).ok());
  ASSERT_TRUE(tmux.waitForText("B bob (8, 3)"));
  EXPECT_EQ(findOnMap(tmux.screen(), U'B', mapColumns), std::pair(self.first - 2, self.second + 3));

  // An arrow key moves one cell: the map keeps the player in its middle.
  tmux.keys({"Right"});
  ASSERT_TRUE(tmux.waitForText("@ ann (6, 5) you"));
  EXPECT_TRUE(tmux.screen().find("ann (player 1) at (6, 5)") != std::string::npos);
  EXPECT_EQ(findOnMap(tmux.screen(), U'B', mapColumns), std::pair(self.first - 2, self.second + 2));
  EXPECT_EQ(findOnMap(tmux.screen(), U'@', mapColumns), self);
  ASSERT_TRUE(tmux.waitFor(
      [](const std::string& s) {
        return s.find("| move ") != std::string::npos && s.find("| move - |") == std::string::npos;
      },
      "the move's round trip"));
  tmux.keys({"s"});
  ASSERT_TRUE(tmux.waitForText("@ ann (6, 6) you"));

  // Chat both ways; what bob types is shown, not obeyed by the terminal.
  tmux.keys({"Enter", "hello bob", "Enter"});
  ASSERT_TRUE(tmux.waitForText("ann: hello bob"));
  ASSERT_TRUE((*bob)->say("\x1b[2Jcleared?").ok());
  ASSERT_TRUE(tmux.waitForText("bob: \\x1b[2Jcleared?"));
  EXPECT_TRUE(tmux.screen().find("ann: hello bob") != std::string::npos) << "history stays";

  // Smaller, too small, and back: laid out anew each time.
  tmux.resize(60, 16);
  ASSERT_TRUE(tmux.waitFor(
      [](const std::string& s) {
        auto lines = linesOf(s);
        return lines.size() == 16 && lines[0].find("at (6, 6)") != std::string::npos &&
               lines[15].starts_with(" tick ") && s.find("bob: \\x1b[2Jcleared?") != std::string::npos &&
               s.find('@') != std::string::npos;
      },
      "the 60x16 layout"));
  for (const auto& line : linesOf(tmux.screen())) EXPECT_LE(decodeUtf8(line).size(), 60u) << line;
  tmux.resize(40, 10);
  ASSERT_TRUE(tmux.waitFor(
      [](const std::string& s) {
        return s.starts_with("The terminal is 40x10; fernwick needs\nat least 50x12.\n");
      },
      "that the terminal is too small"));
  tmux.resize(100, 30);
  ASSERT_TRUE(tmux.waitForText("@ ann (6, 6) you"));

  // q leaves the way the protocol asks.
  tmux.keys({"q"});
  ASSERT_TRUE(fernwick::test::eventually([&] { return tmux.commandEnded(); })) << tmux.screen();
  EXPECT_TRUE(server.log.waitFor("Player 1 requested disconnect"));
  EXPECT_TRUE(server.log.waitFor("Player 1 (ann) disconnected"));
  EXPECT_EQ(server.stored(1), (db::Position{6, 6}));
}

}  // namespace
}  // namespace fernwick::tools
