// The real fernwick-server binary, for the tests that run it: each test moves
// its thread into a network namespace of its own (so port 6969 is free and
// nothing else can reach it) and runs the binary there in a working directory
// of its own, its standard output and error going to files. Needs root; the
// tests skip otherwise. Used from the test's own thread.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/dated_line.h"
#include "testing/temp_dir.h"
#include "testing/waiting.h"

namespace fernwick::test {

inline constexpr uint16_t kPort = 6969;
inline constexpr uid_t kNobody = 65534;

// Moves the calling thread into a new network namespace with its loopback
// up, and back out when destroyed. Processes forked meanwhile stay in it.
class NetNamespace {
 public:
  NetNamespace() {
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      error_ = fmt::format("open /proc/thread-self/ns/net: {}", std::strerror(errno));
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
      return;
    }
    entered_ = true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)) {
      error_ = fmt::format("bringing lo up: {}", std::strerror(errno));
    }
    if (fd >= 0) close(fd);
  }
  ~NetNamespace() {
    if (entered_ && setns(original_, CLONE_NEWNET) != 0)
      ADD_FAILURE() << "setns back: " << std::strerror(errno);
    if (original_ >= 0) close(original_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespace is ready.
  const std::string& error() const { return error_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string error_;
};

#define ENTER_OWN_NETWORK(ns)                                            \
  if (geteuid() != 0)                                                    \
    GTEST_SKIP() << "needs root: the binary's port 6969 gets a network " \
                    "namespace of its own per test";                     \
  NetNamespace ns;                                                       \
  if (!ns.error().empty()) GTEST_SKIP() << "no network namespace available: " << ns.error()

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// The operator's log line: "YYYY/MM/DD HH:MM:SS " (local time), then the text
// (linesOf took its newline).
inline std::string messageOf(const std::string& line) {
  std::string message;
  bool dated = splitDatedLine(line + "\n", nullptr, &message);
  EXPECT_TRUE(dated) << "not a dated log line: " << line;
  return dated ? message : line;
}

// The binary, run in cwd with standard output and error going to files.
class ServerProcess {
 public:
  // outFd, errFd: where standard output and error go instead of the files;
  // args: the command line after the program's name; binary: another copy
  // of the binary to run; maxProcesses: the limit on the processes and
  // threads of its user (RLIMIT_NPROC, which binds root only as nobody).
  explicit ServerProcess(const std::string& cwd, bool asNobody = false, int outFd = -1, int errFd = -1,
                         const std::vector<std::string>& args = {},
                         const std::string& binary = FERNWICK_SERVER_BINARY,
                         std::optional<rlim_t> maxProcesses = std::nullopt)
      : stdout_(outputs_.file("stdout")), stderr_(outputs_.file("stderr")) {
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out = open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(outFd >= 0 ? outFd : out, STDOUT_FILENO);
      dup2(errFd >= 0 ? errFd : err, STDERR_FILENO);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      if (asNobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(125);
      if (maxProcesses) {
        rlimit limit{*maxProcesses, *maxProcesses};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(124);
      }
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out);
    close(err);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string out() const { return readFile(stdout_); }
  std::string err() const { return readFile(stderr_); }
  std::vector<std::string> logLines() const { return linesOf(readFile(stderr_)); }
  bool waitForOutput(std::string_view text, Millis timeout = kPatience) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
  }
  bool waitForLog(std::string_view text, Millis timeout = kPatience) const {
    return eventually([&] { return readFile(stderr_).find(text) != std::string::npos; }, timeout);
  }
  void signal(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The wait status once the process has ended within timeout.
  std::optional<int> waitExit(Millis timeout = kPatience) {
    eventually(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  // The exit status, -1 if it did not exit normally within timeout.
  int exitCode(Millis timeout = kPatience) {
    auto status = waitExit(timeout);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  TempDir outputs_;
  std::string stdout_, stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace fernwick::test
