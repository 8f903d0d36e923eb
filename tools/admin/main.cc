// fernwick-admin: an operator's chores on a fernwick store, a SQLite file or
// a PostgreSQL URI. `backup PATH` copies a file while the server runs; `list`
// shows the players; `reset-password NAME` and `delete NAME` change the store
// and on a file run only while no server has it; `migrate` copies a file
// into PostgreSQL.
// A password is read from standard input (from the terminal, unechoed, when
// that is one), never from the command line, where ps would show it.
#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "common/log.h"
#include "db/store_uri.h"
#include "tools/admin/backup.h"
#include "tools/admin/chores.h"

namespace {

using fernwick::Result;
using fernwick::Status;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kDefaultDb = "fernwick.db";

int fail(const std::string& message) {
  fmt::print(stderr, "fernwick-admin: {}\n", message);
  return kFailed;
}

int fail(const Status& status) { return fail(status.message()); }

// One line from fd, without its newline; nullopt at the end of input with
// nothing read.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// The terminal's settings while echo is off, put back by the handler should
// the operator interrupt the prompt.
termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void restoreAndExit(int sig) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  const char newline = '\n';
  (void)!::write(STDERR_FILENO, &newline, 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Echo goes off before the prompt shows, so that whatever is typed once the
// prompt is on the screen is neither echoed nor discarded by the switch.
std::optional<std::string> askUnechoed(const char* prompt) {
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return std::nullopt;
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  struct sigaction restore {};
  restore.sa_handler = restoreAndExit;
  sigaction(SIGINT, &restore, nullptr);
  sigaction(SIGTERM, &restore, nullptr);
  sigaction(SIGHUP, &restore, nullptr);
  echoOff = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  fmt::print(stderr, "{}", prompt);
  std::fflush(stderr);
  std::optional<std::string> line = readLine(STDIN_FILENO);
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  echoOff = 0;
  return line;
}

// The new password: typed twice on a terminal, else the first line of
// standard input.
Result<std::string> newPassword() {
  if (!isatty(STDIN_FILENO)) {
    std::optional<std::string> line = readLine(STDIN_FILENO);
    if (!line) return Status::error(fernwick::StatusCode::kInvalidArgument, "no password on standard input");
    return *line;
  }
  std::optional<std::string> first = askUnechoed("New password: ");
  if (!first) return Status::error(fernwick::StatusCode::kInvalidArgument, "no password given");
  std::optional<std::string> second = askUnechoed("Retype new password: ");
  if (!second || *second != *first) {
    return Status::error(fernwick::StatusCode::kInvalidArgument,
                         "the passwords do not match; nothing changed");
  }
  return *first;
}

bool confirmed(const std::string& question) {
  fmt::print(stderr, "{} [y/N] ", question);
  std::fflush(stderr);
  std::optional<std::string> answer = readLine(STDIN_FILENO);
  return answer && (*answer == "y" || *answer == "Y" || *answer == "yes");
}

int runBackup(const std::string& db, const std::string& target, bool force) {
  Result<fernwick::admin::BackupReport> done = fernwick::admin::backup(db, target, {force});
  if (!done.ok()) return fail(done.status());
  fmt::print("{}: {} players, {} bytes, integrity ok\n", target, done->players, done->bytes);
  return 0;
}

int runList(const std::string& db) {
  Result<std::vector<fernwick::admin::PlayerRow>> players = fernwick::admin::listPlayers(db);
  if (!players.ok()) return fail(players.status());
  std::string out;
  for (const fernwick::admin::PlayerRow& p : *players) {
    out += fmt::format("{}\t", p.id);
    std::string name;
    fernwick::appendEscapedLine(name, p.name);  // one line a player, whatever the name holds
    name.pop_back();
    out +=
        fmt::format("{}\t{}\t{}\t{}\t{}\n", name, p.x, p.y, p.saved ? "saved" : "never-saved", p.createdAt);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kFailed;
}

int runResetPassword(const std::string& db, const std::string& name) {
  // Refused before the password is asked for, where it can be told already.
  if (Result<int64_t> id = fernwick::admin::findPlayer(db, name); !id.ok()) return fail(id.status());
  Result<std::string> password = newPassword();
  if (!password.ok()) return fail(password.status());
  if (Status s = fernwick::admin::resetPassword(db, name, *password); !s.ok()) return fail(s);
  fmt::print(stderr, "fernwick-admin: password of {} reset\n", fernwick::admin::shownName(name));
  return 0;
}

int runDelete(const std::string& db, const std::string& name, bool yes) {
  Result<int64_t> id = fernwick::admin::findPlayer(db, name);
  if (!id.ok()) return fail(id.status());
  if (!yes) {
    if (!isatty(STDIN_FILENO)) return fail("delete asks on a terminal; --yes deletes without asking");
    if (!confirmed(fmt::format("Delete player {} (id {}) and their saved position?",
                               fernwick::admin::shownName(name), *id))) {
      return fail("nothing deleted");
    }
  }
  if (Status s = fernwick::admin::deletePlayer(db, name); !s.ok()) return fail(s);
  fmt::print(stderr, "fernwick-admin: player {} deleted\n", fernwick::admin::shownName(name));
  return 0;
}

int runMigrate(const std::string& from, const std::string& to, bool intoNonEmpty) {
  Result<fernwick::admin::MigrateReport> done = fernwick::admin::migrate(from, to, {intoNonEmpty});
  if (!done.ok()) return fail(done.status());
  fmt::print("copied {} accounts and {} positions from {} to {}\n", done->accounts, done->positions, from,
             fernwick::db::displayStore(to));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"fernwick-admin: an operator's chores on a fernwick store."};
  app.set_version_flag("--version", "fernwick-admin " FERNWICK_VERSION);
  app.require_subcommand(1);
  std::string db = kDefaultDb;
  auto withDb = [&db](CLI::App* command) {
    command->add_option("--db", db, "The store: a SQLite file, or a PostgreSQL URI (postgresql://...)")
        ->capture_default_str()
        ->type_name("PATH|URI");
  };

  std::string target, name, from, to;
  bool force = false, yes = false, intoNonEmpty = false;
  CLI::App* backup = app.add_subcommand("backup", "Copy the store to PATH, also while the server runs");
  backup->add_option("PATH", target, "Where the copy goes")->required();
  backup->add_flag("--force", force, "Replace PATH when it exists");
  withDb(backup);
  CLI::App* list = app.add_subcommand("list", "List the players: id, name, x, y, saved or not, created");
  withDb(list);
  CLI::App* reset = app.add_subcommand("reset-password",
                                       "Set a player's password, read from standard input (server stopped)");
  reset->add_option("NAME", name, "The account's name")->required();
  withDb(reset);
  CLI::App* remove = app.add_subcommand("delete", "Delete a player's account and position (server stopped)");
  remove->add_option("NAME", name, "The account's name")->required();
  remove->add_flag("--yes", yes, "Do not ask for confirmation");
  withDb(remove);
  CLI::App* migrate = app.add_subcommand(
      "migrate", "Copy every account and position of a SQLite file into PostgreSQL, all or nothing");
  migrate->add_option("--from", from, "The SQLite file (its server stopped)")->required()->type_name("PATH");
  migrate->add_option("--to", to, "The PostgreSQL store (postgresql://...)")->required()->type_name("URI");
  migrate->add_flag("--into-nonempty", intoNonEmpty,
                    "Copy into a store that holds accounts; a taken id or name still refuses it all");

  // The library reports bad flags by throwing; this is its one use, at start.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsage;
  }
  signal(SIGPIPE, SIG_IGN);
  if (backup->parsed()) return runBackup(db, target, force);
  if (list->parsed()) return runList(db);
  if (reset->parsed()) return runResetPassword(db, name);
  if (migrate->parsed()) return runMigrate(from, to, intoNonEmpty);
  return runDelete(db, name, yes);
}
