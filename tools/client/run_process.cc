/*
 * Spawns a program, polls until it ends or the limit passes, then returns its exit code and what
 * it wrote. The child's output goes to files in a temporary directory, not pipes, so it cannot
 * block on a full pipe while the parent only sleeps and polls. A failed start or a time-out is
 * recorded as a gtest failure, and the caller still gets a Ran back.
 */
#include "tools/client/run_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testing/fd.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace fernwick::tools::test {

Ran runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
               const std::map<std::string, std::string>& env) {
  Ran ran;
  fernwick::test::TempDir dir("fernwick-client-run");
  std::string outPath = dir.file("out"), errPath = dir.file("err");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  // Inherited entries that env replaces are left out, so no name appears twice: with env {TERM:
  // dumb}, TERM=xterm is dropped here and TERM=dumb added below.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once envText is complete, as a later push_back could move the
  // strings.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(rc);
    return ran;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child. Its status then reports a signal, so exitCode keeps its -1.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " still ran after " << limit.count() << " ms; killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) ran.exitCode = WEXITSTATUS(status);
  fernwick::test::Fd out(open(outPath.c_str(), O_RDONLY | O_CLOEXEC));
  fernwick::test::Fd err(open(errPath.c_str(), O_RDONLY | O_CLOEXEC));
  ran.out = fernwick::test::readToEnd(out.get());
  ran.err = fernwick::test::readToEnd(err.get());
  return ran;
}

}  // namespace fernwick::tools::test
