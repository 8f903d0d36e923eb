// What /proc says about a process: CPU time used and resident memory. Safe to
// call from any thread; each call reads the files afresh.
#pragma once

#include <sys/types.h>
#include <optional>

namespace fernwick::bench {

struct ProcSample {
  double takenAt = 0;     // monotonic clock, seconds
  double cpuSeconds = 0;  // user + system time so far, all threads
  double rssKb = 0;       // VmRSS
};

// CPU seconds per second between two samples; nullopt when either is missing
// or they lie too close together for the kernel's 10 ms accounting.
std::optional<double> cpuRate(const std::optional<ProcSample>& from, const std::optional<ProcSample>& to);

// nullopt when the process is gone or its files cannot be read.
std::optional<ProcSample> sampleProcess(pid_t pid);

// Waits until the process has used less than `busy` CPU seconds per second
// over half a second, or `limitSeconds` have passed, or it is gone. True when
// it went quiet.
bool waitUntilIdle(pid_t pid, double busy, double limitSeconds);

}  // namespace fernwick::bench
