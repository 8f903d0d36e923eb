// fernwick-admin as an operator runs it: exit statuses and one-line errors,
// the password read from a pipe, on a terminal (a pseudo-terminal of the
// test's own) the unechoed password prompt and the confirmation of delete,
// and migrate into a private PostgreSQL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include "db/player_store.h"
#include "db/store_uri.h"
#include "testing/postgres_server.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "tools/admin/postgres_test_support.h"
#include "tools/client/run_process.h"

namespace fernwick::admin {
namespace {

using namespace std::chrono_literals;
using db::PlayerStore;
using test::RawDb;
using test::TempDir;
using tools::test::runProcess;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kAdmin = FERNWICK_ADMIN_BINARY;

// fernwick-admin on a pseudo-terminal: waits for each prompt, answers it,
// and keeps everything the terminal showed.
class OnTerminal {
 public:
  explicit OnTerminal(const std::vector<std::string>& args) {
    // The array is built before the fork, so the child has nothing left to do but exec. Its
    // pointers refer to the strings of args, which outlive the call; execv does not write through
    // them.
    std::vector<char*> argv{const_cast<char*>(kAdmin)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child gets the new terminal as standard input, output and error. The test holds the
    // other end in master_: what the program prints is read there, and what is written there
    // counts as typed.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(kAdmin, argv.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty: " << std::strerror(errno);
  }
  ~OnTerminal() {
    // A program already waited for must not be signalled, since its pid may belong to another
    // process by now. Otherwise it is killed and reaped, so a failed test leaves no process
    // behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  // Reads until the screen shows prompt (after what was answered so far), then types answer.
  bool answer(const std::string& prompt, const std::string& answer) {
    // Only text read after this point can match, so a prompt seen in an earlier call does not
    // count again.
    const size_t from = shown_.size();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown_.find(prompt, from) == std::string::npos) {
      // readSome returns within about 200 ms even when the terminal is silent, so the deadline is
      // looked at often. A program that has ended stops the wait early.
      if (std::chrono::steady_clock::now() > deadline || !readSome()) {
        ADD_FAILURE() << "no prompt \"" << prompt << "\"; the terminal showed: " << shown_;
        return false;
      }
    }
    // The answer needs its own newline: a terminal hands input over by the line unless the program
    // changes its mode.
    return write(master_, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
  }
  // The exit status once the program has ended; the rest of its output read.
  int exitCode() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    // The terminal is read while waiting because its buffer is limited: a program blocked on
    // writing to it would never end.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end; the terminal showed: " << shown_;
        return -1;  // the destructor kills it
      }
      readSome();
    }
    // Output may still be waiting when the program has ended. This reads until a read fails, with
    // the deadline as a bound because readSome also returns true on silence.
    while (readSome() && std::chrono::steady_clock::now() < deadline) {
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& shown() const { return shown_; }

 private:
  // True means that more may come, even if nothing arrived in 200 ms; false means the terminal has
  // failed or ended, and callers stop reading.
  bool readSome() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 200) < 0) return false;
    if (!(p.revents & (POLLIN | POLLHUP))) return true;
    char buf[512];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has ended
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string shown_;
};

class AdminBinaryTest : public ::testing::Test {
 protected:
  // The store is closed when SetUp returns, so the program finds the file free. The id is checked
  // because the delete prompt names it: "(id 1)".
  void SetUp() override {
    auto store = PlayerStore::InitDB(db_);
    ASSERT_TRUE(store.ok()) << store.message();
    ASSERT_EQ((*store)->RegisterPlayer("ann", "old").value(), 1);
  }

  // True when the store lets ann in with password.
  bool annLogsInWith(const std::string& password) {
    // Opens the store afresh to see what the program left in the file. A store that fails to open
    // gives false too, so a false result says most beside a login that works.
    auto store = PlayerStore::InitDB(db_);
    return store.ok() && (*store)->AuthenticatePlayer("ann", password).ok();
  }

  TempDir dir_;
  const std::string db_ = dir_.file("fernwick.db");
};

TEST_F(AdminBinaryTest, FailuresExitWithStatusAndOneLineSayingWhy) {
  const std::string missing = dir_.file("missing.db");
  // A PostgreSQL that is not there; the password shows nowhere.
  const std::string uri = "postgresql://admin:secret@/fernwick?host=/nonexistent-fernwick-dir";
  const std::string unreachable =
      "fernwick-admin: " + db::displayStore(uri) + ": connection to server on socket";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    // The whole of standard error, or its start when it ends in "..."; empty:
    // not checked (usage text).
    std::string err;
  };
  // Exit status 2 is for a command line that is incomplete or unknown, such as migrate without
  // --to; 1 is for a command that was understood but not carried out.
  const std::vector<Case> cases = {
      {{}, 2, ""},
      {{"backup"}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"migrate"}, 2, ""},
      {{"migrate", "--from", db_}, 2, ""},
      {{"list", "--db", missing}, 1, "fernwick-admin: no store at " + missing + ": no such file\n"},
      {{"backup", dir_.file("copy.db"), "--db", missing},
       1,
       "fernwick-admin: no store at " + missing + ": no such file\n"},
      {{"reset-password", "nobody", "--db", db_},
       1,
       "fernwick-admin: no player named \"nobody\" in " + db_ + "\n"},
      {{"reset-password", "ann", "--db", db_}, 1, "fernwick-admin: no password on standard input\n"},
      {{"delete", "ann", "--db", db_},
       1,
       "fernwick-admin: delete asks on a terminal; --yes deletes without asking\n"},
      {{"delete", "nobody", "--yes", "--db", db_},
       1,
       "fernwick-admin: no player named \"nobody\" in " + db_ + "\n"},
      {{"list", "--db", uri}, 1, unreachable + "..."},
      {{"backup", dir_.file("copy.db"), "--db", uri},
       1,
       "fernwick-admin: backup copies SQLite files only: back up a PostgreSQL store with pg_dump "
       "(pg_dump --format=custom --file=FILE URI)\n"},
      {{"delete", "ann", "--yes", "--db", uri}, 1, unreachable + "..."},
      {{"migrate", "--from", db_, "--to", uri}, 1, unreachable + "..."},
      {{"migrate", "--from", db_, "--to", dir_.file("other.db")},
       1,
       "fernwick-admin: migrate copies a SQLite file (--from PATH) into PostgreSQL (--to "
       "postgresql://...)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kAdmin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    tools::test::Ran ran = runProcess(argv, 10s);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.err;
    if (c.err.ends_with("...")) {
      // Drops the three dots before comparing. A matching start says nothing about the rest, so
      // the newline count checks that the error is still a single line.
      EXPECT_TRUE(ran.err.starts_with(c.err.substr(0, c.err.size() - 3))) << ran.err;
      EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    } else if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    }
    // The cases with uri carry the password on their command line, so an error quoting the address
    // unchanged would be caught here.
    EXPECT_EQ(ran.err.find("secret"), std::string::npos) << ran.err;
  }
  // None of the failures may have touched the store: ann keeps her password and is still the only
  // player.
  EXPECT_TRUE(annLogsInWith("old"));
  EXPECT_EQ(RawDb(db_).rows("SELECT username FROM players"), (Rows{{"ann"}}));
}

// migrate as an operator runs it, into the test's private PostgreSQL: the
// counts on standard output, then the second run refused.
class AdminMigrateBinaryTest : public test::PostgresTest {};

TEST_F(AdminMigrateBinaryTest, MigrateReportsTheCountsAndRefusesToCopyTwice) {
  TempDir dir;
  const std::string file = dir.file("fernwick.db");
  {
    // The block closes the store before the program reads the file. There are two accounts but one
    // position, so the counts in the report differ and cannot be swapped unnoticed.
    auto store = PlayerStore::InitDB(file);
    ASSERT_TRUE(store.ok()) << store.message();
    ASSERT_EQ((*store)->RegisterPlayer("ann", "pw").value(), 1);
    ASSERT_EQ((*store)->RegisterPlayer("bob", "pw").value(), 2);
    ASSERT_TRUE((*store)->SavePlayerState(2, 7, 8).ok());
  }
  const std::string conninfo = postgres().freshDatabase();
  ASSERT_FALSE(conninfo.empty());
  const std::string uri = postgresUri(conninfo, "secret");
  const std::string shown = db::displayStore(uri);

  tools::test::Ran ran = runProcess({kAdmin, "migrate", "--from", file, "--to", uri}, 30s);
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, "copied 2 accounts and 1 positions from " + file + " to " + shown + "\n");
  EXPECT_EQ(ran.err, "");

  ran = runProcess({kAdmin, "list", "--db", uri}, 30s);
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 2) << ran.out;
  EXPECT_NE(ran.out.find("2\tbob\t7\t8\tsaved\t"), std::string::npos) << ran.out;

  // Without the flag, the two accounts already there stop the copy. With it the copy is tried and
  // fails at ann, whose id 1 is taken, and nothing is kept.
  const std::vector<std::pair<std::vector<std::string>, std::string>> again = {
      {{},
       shown + " already holds 2 accounts; nothing copied (--into-nonempty copies beside them, refusing any "
               "id or name already there)\n"},
      {{"--into-nonempty"},
       shown + ": cannot copy account 1 \"ann\": duplicate key value violates unique "
               "constraint \"players_pkey\"; nothing copied\n"},
  };
  for (const auto& [flags, err] : again) {
    std::vector<std::string> argv{kAdmin, "migrate", "--from", file, "--to", uri};
    argv.insert(argv.end(), flags.begin(), flags.end());
    SCOPED_TRACE(::testing::PrintToString(flags));
    ran = runProcess(argv, 30s);
    EXPECT_EQ(ran.exitCode, 1) << ran.err;
    EXPECT_EQ(ran.err, "fernwick-admin: " + err);
    EXPECT_EQ(ran.out, "");
  }
  auto store = PlayerStore::InitDB(uri);
  ASSERT_TRUE(store.ok()) << store.message();
  // bob's password and id came over with the copy. carol getting 3 shows that numbering goes on
  // after the copied ids and that the refused runs used none up.
  EXPECT_EQ((*store)->AuthenticatePlayer("bob", "pw").value(), 2);
  EXPECT_EQ((*store)->RegisterPlayer("carol", "pw").value(), 3);
}

TEST_F(AdminBinaryTest, ResetPasswordTakesTheFirstLineOfAPipeExactly) {
  const std::string input = dir_.file("input");
  // The spaces around the words belong to the password; only the newline ends it, and the second
  // line must be ignored.
  std::ofstream(input) << "  two words  \nsecond line\n";
  // The shell is there for the redirection. The paths go in as $0, $1 and $2, so they are not
  // parsed as script text, and exec puts the program in the shell's place.
  tools::test::Ran ran = runProcess(
      {"/bin/sh", "-c", "exec \"$0\" reset-password ann --db \"$1\" <\"$2\"", kAdmin, db_, input}, 10s);
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.err, "fernwick-admin: password of \"ann\" reset\n");
  EXPECT_TRUE(annLogsInWith("  two words  "));
  EXPECT_FALSE(annLogsInWith("old"));
}

TEST_F(AdminBinaryTest, OnATerminalThePasswordIsAskedTwiceAndNeverShown) {
  {
    OnTerminal admin({"reset-password", "ann", "--db", db_});
    ASSERT_TRUE(admin.answer("New password: ", "s3cret-pw\n"));
    ASSERT_TRUE(admin.answer("Retype new password: ", "s3cret-pw\n"));
    EXPECT_EQ(admin.exitCode(), 0) << admin.shown();
    // A terminal echoes typing by default and the echo would land in shown(), so its absence means
    // the program had turned echo off before the answers came.
    EXPECT_EQ(admin.shown().find("s3cret"), std::string::npos) << admin.shown();
  }
  EXPECT_TRUE(annLogsInWith("s3cret-pw"));
  {
    OnTerminal admin({"reset-password", "ann", "--db", db_});
    ASSERT_TRUE(admin.answer("New password: ", "one\n"));
    ASSERT_TRUE(admin.answer("Retype new password: ", "two\n"));
    EXPECT_EQ(admin.exitCode(), 1);
    EXPECT_NE(admin.shown().find("the passwords do not match; nothing changed"), std::string::npos)
        << admin.shown();
  }
  EXPECT_TRUE(annLogsInWith("s3cret-pw"));
}

TEST_F(AdminBinaryTest, OnATerminalDeleteAsksFirst) {
  // The order matters: the two refusals, n and a bare Enter, must leave ann for the next round,
  // and only the last reply removes her. The count goes 1, 1, 0.
  for (const auto& [reply, deleted] :
       {std::pair{"n\n", false}, std::pair{"\n", false}, std::pair{"y\n", true}}) {
    SCOPED_TRACE(::testing::PrintToString(reply));
    OnTerminal admin({"delete", "ann", "--db", db_});
    ASSERT_TRUE(admin.answer("Delete player \"ann\" (id 1) and their saved position? [y/N] ", reply));
    EXPECT_EQ(admin.exitCode(), deleted ? 0 : 1) << admin.shown();
    EXPECT_EQ(RawDb(db_).rows("SELECT count(*) FROM players"), (Rows{{deleted ? "0" : "1"}}));
  }
}

}  // namespace
}  // namespace fernwick::admin
