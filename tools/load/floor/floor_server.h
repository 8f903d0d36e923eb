// The floor: the least work a server could do for the same clients. It
// welcomes every handshake without a database, keeps each bot's latest move,
// and every 600 ms sends every connection one snapshot frame of the size the
// real server would send (every player with its name, the tick, the chat lines
// of that tick), encoded once and written by a few writer threads. Measuring
// the same bots against it gives the figures that loopback, the kernel and the
// load generator itself account for.
//
// It runs in a child process of its own so that its CPU time and memory can be
// read from /proc like the server's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace fernwick::bench {

struct FloorConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  int writerThreads = 1;
  int readyFd = -1;  // receives the port as decimal text once listening
};

// Serves until the process is killed. Returns only when it cannot start, with
// the exit status.
int serveFloor(const FloorConfig& config);

struct FloorProcess {
  pid_t pid = 0;
  uint16_t port = 0;
};

// Starts `self` (this program) as a floor server in a child process and waits
// until it listens. nullopt when it does not start within a few seconds.
std::optional<FloorProcess> startFloor(const std::string& self, int writerThreads, std::string* error);

// SIGTERM, then SIGKILL after a few seconds; reaps the child.
void stopProcess(pid_t pid);

}  // namespace fernwick::bench
