/*
 * Reads a process's CPU time and resident memory from /proc and turns pairs of such samples into
 * CPU rates. sampleProcess does the reading; cpuRate and waitUntilIdle work on the difference
 * between an earlier and a later sample. No state is kept between calls.
 */
#include "tools/load/probe/proc_stats.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fernwick::bench {

std::optional<ProcSample> sampleProcess(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: fields are
  // counted from the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  ProcSample s;
  s.takenAt = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The kernel counts in clock ticks: at 100 per second, utime 250 and stime 50 give 3.0 s.
  s.cpuSeconds = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));

  std::ifstream status(dir + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      s.rssKb = std::stod(line.substr(6));
      return s;
    }
  }
  // Without a VmRSS line, as for a zombie, there is no sample at all, though the CPU time was
  // read.
  return std::nullopt;
}

std::optional<double> cpuRate(const std::optional<ProcSample>& from, const std::optional<ProcSample>& to) {
  constexpr double kShortest = 1.0;  // seconds
  if (!from || !to || to->takenAt - from->takenAt < kShortest) return std::nullopt;
  return (to->cpuSeconds - from->cpuSeconds) / (to->takenAt - from->takenAt);
}

bool waitUntilIdle(pid_t pid, double busy, double limitSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  auto last = sampleProcess(pid);
  while (last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto now = sampleProcess(pid);
    if (!now) break;
    // Worked out here because cpuRate gives nothing for spans under 1 s, and these last about half
    // a second. With busy at 0.1, 0.04 CPU seconds over 0.5 s make 0.08, which is quiet.
    if ((now->cpuSeconds - last->cpuSeconds) / (now->takenAt - last->takenAt) < busy) return true;
    last = now;
  }
  return false;
}

}  // namespace fernwick::bench
