/*
 * Turns a script's text into commands and plays them in order against a server. parseScript checks
 * each line through parseLine and tracks whether the script would be logged in there, so a
 * misplaced command is refused before anything connects. runScript gives the list to a ScriptRun,
 * whose takeUntil is the one place that pulls snapshots: it fills latest_ and chat_, which the
 * expectations then test. The first failed command ends the run with 1, and a script that stops
 * while logged in leaves as if it ended in quit.
 */
#include "tools/client/script.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

#include "client/client.h"

namespace fernwick::tools {
namespace {

using Kind = ScriptCommand::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kCommandList =
    "register, login, move, say, wait, expect-player, expect-chat, quit";
// Longer waits are more likely a typo than a plan.
constexpr double kLongestWaitSeconds = 3600;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits at runs of spaces and tabs, with no empty words: "move  1\t2" gives three. The results
// are views into s and live only as long as its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!(s = trim(s)).empty()) {
    size_t end = s.find_first_of(" \t");
    out.push_back(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  return out;
}

std::optional<int32_t> toInt32(std::string_view s) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "12x".
  // 2147483648 fails through ec, as out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> toSeconds(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", hence the isfinite test.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// One line's command; the fault's text without the place.
Result<ScriptCommand> parseLine(std::string_view line) {
  auto fail = [](std::string text) { return Status::error(StatusCode::kInvalidArgument, std::move(text)); };
  auto w = words(line);
  // There is a first word because parseScript skips blank lines and passes the line trimmed. The
  // trimming also lets rest start right after the verb's length.
  std::string_view verb = w[0];
  std::string_view rest = trim(line.substr(verb.size()));  // line starts with the verb
  ScriptCommand c{};
  auto argCount = [&](size_t n, std::string_view usage) -> Status {
    // The verb is not counted: "move 1" has two words, so one argument where two are needed.
    if (w.size() - 1 == n) return {};
    return fail(fmt::format("{} takes {} (usage: {})", verb,
                            n == 0   ? "nothing"
                            : n == 1 ? "one word"
                                     : fmt::format("{} words", n),
                            usage));
  };
  if (verb == "register" || verb == "login") {
    c.kind = verb == "register" ? Kind::kRegister : Kind::kLogin;
    if (auto s = argCount(2, fmt::format("{} NAME PASSWORD", verb)); !s.ok()) return s;
    c.name = w[1];
    c.password = w[2];
  } else if (verb == "move") {
    c.kind = Kind::kMove;
    if (auto s = argCount(2, "move X Y"); !s.ok()) return s;
    auto x = toInt32(w[1]), y = toInt32(w[2]);
    if (!x || !y)
      return fail(fmt::format("move: X and Y are whole numbers from {} to {}", INT32_MIN, INT32_MAX));
    c.x = *x;
    c.y = *y;
  } else if (verb == "say" || verb == "expect-chat") {
    c.kind = verb == "say" ? Kind::kSay : Kind::kExpectChat;
    if (rest.empty()) return fail(fmt::format("{} needs a text", verb));
    c.text = rest;
  } else if (verb == "wait") {
    c.kind = Kind::kWait;
    if (auto s = argCount(1, "wait SECONDS"); !s.ok()) return s;
    auto seconds = toSeconds(w[1]);
    if (!seconds || *seconds > kLongestWaitSeconds) {
      return fail(fmt::format("wait: SECONDS is a number from 0 to {}", kLongestWaitSeconds));
    }
    // Rounded to the nearest millisecond: 0.25 becomes 250, and 0.0004 becomes 0.
    c.duration = std::chrono::milliseconds(std::llround(*seconds * 1000));
  } else if (verb == "expect-player") {
    c.kind = Kind::kExpectPlayer;
    // Both counts include the verb, so "expect-player ann 1", with X but no Y, makes three and is
    // refused.
    if (w.size() != 2 && w.size() != 4) return fail("expect-player takes a name, or a name and X Y");
    c.name = w[1];
    if (w.size() == 4) {
      auto x = toInt32(w[2]), y = toInt32(w[3]);
      if (!x || !y) return fail("expect-player: X and Y are whole numbers");
      c.x = *x;
      c.y = *y;
      c.hasPosition = true;
    }
  } else if (verb == "quit") {
    c.kind = Kind::kQuit;
    if (auto s = argCount(0, "quit"); !s.ok()) return s;
  } else {
    return fail(fmt::format("unknown command '{}' (commands: {})", verb, kCommandList));
  }
  return c;
}

}  // namespace

Result<std::vector<ScriptCommand>> parseScript(std::string_view text, std::string_view fileName) {
  std::vector<ScriptCommand> commands;
  bool loggedIn = false;
  int number = 0;
  while (!text.empty()) {
    // Without a newline nl is npos: substr then takes all that is left and the next step empties
    // text, so a last line without a newline is still read.
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before blank lines and comments are skipped, so that messages give the line as an
    // editor shows it.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto place = [&](std::string_view what) {
      return Status::error(StatusCode::kInvalidArgument, fmt::format("{}:{}: {}", fileName, number, what));
    };
    auto command = parseLine(line);
    if (!command.ok()) return place(command.message());
    command->line = number;
    bool logsIn = command->kind == Kind::kRegister || command->kind == Kind::kLogin;
    if (logsIn && loggedIn) return place("already logged in here: quit first");
    if (!logsIn && !loggedIn) return place("not logged in here: register or login first");
    // After the two checks above, only quit makes this false: login sets it through logsIn, and
    // any other command got here because it was already true.
    loggedIn = logsIn || command->kind != Kind::kQuit;
    commands.push_back(std::move(command).value());
  }
  return commands;
}

namespace {

std::string describe(const client::Snapshot& s) {
  std::vector<std::string> players;
  for (const auto& p : s.players) players.push_back(fmt::format("{} at ({}, {})", p.name, p.x, p.y));
  // Sorted so that the message does not depend on the order of players in the snapshot.
  std::sort(players.begin(), players.end());
  return fmt::format("tick {}: {}", s.tick,
                     players.empty() ? "nobody" : fmt::format("{}", fmt::join(players, ", ")));
}

// The g format drops trailing zeros: 300 ms reads "0.3 s" and 5000 ms reads "5 s".
std::string seconds(std::chrono::milliseconds d) { return fmt::format("{:g} s", d.count() / 1000.0); }

// Plays one list of commands and holds the session between them. Each step returns true to go on;
// false means that the failure has already been written to err.
class ScriptRun {
 public:
  ScriptRun(const ScriptOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}

  int run(const std::vector<ScriptCommand>& commands) {
    for (const auto& c : commands) {
      // Set before the step runs, since fail, progress and verb all read the line and kind from
      // it.
      command_ = &c;
      if (!step(c)) return 1;
    }
    // client_ is null after a successful quit, so a script that ends in quit does not leave twice.
    if (client_ && !client_->ending()) {
      ScriptCommand quit;
      quit.line = commands.empty() ? 0 : commands.back().line;
      command_ = &quit;
      if (!leave()) return 1;
    }
    return 0;
  }

 private:
  bool step(const ScriptCommand& c) {
    // The cases below use client_ without a null test. They rely on the order parseScript
    // enforces: a login comes before any command that needs a session.
    switch (c.kind) {
      case Kind::kRegister:
      case Kind::kLogin: return logIn(c);
      case Kind::kMove: return sent(client_->move(c.x, c.y), fmt::format("moving to ({}, {})", c.x, c.y));
      case Kind::kSay: return sent(client_->say(c.text), "said");
      case Kind::kWait: return wait(c.duration);
      case Kind::kExpectPlayer: return expectPlayer(c);
      case Kind::kExpectChat: return expectChat(c);
      case Kind::kQuit: return leave();
    }
    return false;
  }

  std::string verb() const {
    // Indexed by the enum's value, so the names must stay in the order of ScriptCommand::Kind.
    static constexpr std::string_view kNames[] = {"register", "login",         "move",        "say",
                                                  "wait",     "expect-player", "expect-chat", "quit"};
    return std::string(kNames[static_cast<int>(command_->kind)]);
  }

  bool fail(std::string_view why) {
    err_ << fmt::format("{}:{}: {}: {}\n", options_.fileName, command_->line, verb(), why);
    return false;
  }
  void progress(std::string_view what) {
    // Flushed so that each line is out before the next command, which may wait for a long time.
    out_ << fmt::format("{}:{}: {}: {}\n", options_.fileName, command_->line, verb(), what) << std::flush;
  }

  bool logIn(const ScriptCommand& c) {
    auto connected = client::Client::connect(options_.host, options_.port);
    if (!connected.ok()) return fail(connected.message());
    client_ = std::move(connected).value();
    // What an earlier session saw is dropped, so an expectation after a second login can be met
    // only by the new session's snapshots.
    latest_.reset();
    chat_.clear();
    auto welcome = c.kind == Kind::kRegister ? client_->registerAccount(c.name, c.password)
                                             : client_->logIn(c.name, c.password);
    if (!welcome.ok()) {
      return fail(welcome.refused() ? "refused: " + welcome.message() : welcome.message());
    }
    progress(fmt::format("{} is player {} at ({}, {})", welcome->username, welcome->playerID, welcome->x,
                         welcome->y));
    return true;
  }

  // Progress here means only that the client call returned ok. Whether the effect showed is left
  // to the expectations and to leave().
  bool sent(const Status& status, std::string_view what) {
    if (!status.ok()) return fail(status.message());
    progress(what);
    return true;
  }

  // Takes snapshots until pred holds or the deadline passes; false on the
  // deadline or when the connection ends (then the failure is reported).
  bool takeUntil(Clock::time_point deadline, const std::function<bool()>& pred) {
    // pred is tried before any snapshot is taken, so something already seen succeeds at once.
    while (!pred()) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      auto snap = client_->nextSnapshot(left);
      if (!snap.ok()) {
        // Not a failure by itself: the loop tests pred and the deadline again, and the deadline
        // ends it.
        if (snap.code() == StatusCode::kTimedOut) continue;
        // Tells callers that this false has been reported, so that they do not write a second
        // message for the same command.
        ended_ = true;
        return fail("connection ended: " + snap.message());
      }
      // The chat is copied out before the next line moves the snapshot away. latest_ keeps only
      // the newest snapshot, while chat_ keeps growing.
      chat_.insert(chat_.end(), snap->chat.begin(), snap->chat.end());
      latest_ = std::move(snap).value();
    }
    return true;
  }

  bool wait(std::chrono::milliseconds d) {
    // The predicate never holds, so false at the deadline is the normal end of a wait; only ended_
    // makes it a failure.
    if (!takeUntil(Clock::now() + d, [] { return false; }) && ended_) return false;
    progress(fmt::format("waited {}", seconds(d)));
    return true;
  }

  bool expectPlayer(const ScriptCommand& c) {
    auto shows = [&] {
      // Only the newest snapshot counts: a player who stood at X Y earlier and has moved on does
      // not match.
      const client::Player* p = latest_ ? latest_->findByName(c.name) : nullptr;
      return p && (!c.hasPosition || (p->x == c.x && p->y == c.y));
    };
    if (!takeUntil(Clock::now() + options_.patience, shows)) {
      if (ended_) return false;
      std::string what = c.hasPosition ? fmt::format("{} at ({}, {})", c.name, c.x, c.y) : c.name;
      return fail(fmt::format("no snapshot showed {} within {} (last {})", what, seconds(options_.patience),
                              latest_ ? describe(*latest_) : "snapshot: none came"));
    }
    progress(fmt::format("seen in {}", describe(*latest_)));
    return true;
  }

  bool expectChat(const ScriptCommand& c) {
    auto said = [&] {
      // Searches everything since the login and uses nothing up, so a line that came during an
      // earlier command counts, and one line can satisfy two expectations.
      return std::any_of(chat_.begin(), chat_.end(),
                         [&](const client::ChatLine& l) { return l.content == c.text; });
    };
    if (!takeUntil(Clock::now() + options_.patience, said)) {
      if (ended_) return false;
      std::vector<std::string> last;
      // Shows at most the last five lines; with seven it starts at the third. The size test keeps
      // end() - 5 from reaching before begin().
      for (auto it = chat_.size() > 5 ? chat_.end() - 5 : chat_.begin(); it != chat_.end(); ++it) {
        last.push_back(fmt::format("\"{}\"", it->content));
      }
      return fail(fmt::format("no chat line \"{}\" within {} (last lines: {})", c.text,
                              seconds(options_.patience),
                              last.empty() ? "none" : fmt::format("{}", fmt::join(last, ", "))));
    }
    progress("seen");
    return true;
  }

  // The server drops what it has not applied yet when a player leaves: the
  // last move and lines must show before DISCONNECT goes.
  bool leave() {
    if (!takeUntil(Clock::now() + options_.patience, [&] { return client_->applied(); })) {
      if (ended_) return false;
      return fail(fmt::format("what was sent did not show within {}", seconds(options_.patience)));
    }
    if (auto left = client_->disconnect(); !left.ok()) return fail(left.message());
    progress("left");
    // A null client_ tells run() that no session is open, and a later login sets a new one.
    client_.reset();
    return true;
  }

  // The options and streams are references and must outlive the run; runScript uses the object
  // within a single call.
  const ScriptOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  const ScriptCommand* command_ = nullptr;
  std::unique_ptr<client::Client> client_;
  // Empty from a login until its first snapshot arrives.
  std::optional<client::Snapshot> latest_;
  std::vector<client::ChatLine> chat_;  // every line since the login
  // Never set back, as the failure that sets it also ends the run.
  bool ended_ = false;
};

}  // namespace

int runScript(const std::vector<ScriptCommand>& commands, const ScriptOptions& options, std::ostream& out,
              std::ostream& err) {
  return ScriptRun(options, out, err).run(commands);
}

}  // namespace fernwick::tools
