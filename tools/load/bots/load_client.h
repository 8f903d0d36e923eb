// The bots of the load generator: N game clients spread over a few epoll
// threads that log in (or register), then move once per tick and chat, and
// time everything they receive. Each bot speaks TCP or WebSocket; a mixed
// run gives each thread's bots the two in turn and reports the figures of
// each transport beside those of all bots. runLoad() is called from one thread at a
// time; it starts and joins its own threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/constants.h"
#include "tools/load/probe/proc_stats.h"
#include "tools/load/wire/message_stream.h"

namespace fernwick::bench {

// Which transport the bots use: all TCP, all WebSocket, or half each.
enum class TransportMix : uint8_t { kTcp, kWebSocket, kMixed };

// "tcp", "ws" or "mixed", as the flag takes it.
std::string_view transportMixName(TransportMix mix);

struct LoadConfig {
  std::string host = "127.0.0.1";
  uint16_t port = kListenPort;
  TransportMix transport = TransportMix::kTcp;
  // The server's HTTP listener, where WebSocket bots connect (path /play).
  std::string webHost = "127.0.0.1";
  uint16_t webPort = 0;
  int bots = 100;
  int first = 0;               // bot names and source addresses start at this index
  std::string prefix = "bot";  // bot i is <prefix><i> with password pw-<prefix><i>
  bool login = false;          // LOGIN existing accounts instead of REGISTER
  int inflight = 200;          // handshakes in progress at once
  double seconds = 20;         // moving phase; 0 ends after the handshakes
  int chatEvery = 0;           // a CHAT every K ticks per bot; 0 = never
  int threads = 8;
  double handshakeTimeoutSeconds = 60;
  bool bindSource = true;        // each bot binds its own 127.x.y.z
  bool kernelTimestamps = true;  // time arrivals by the kernel's receive stamps
  int receiveBuffer = 0;         // SO_RCVBUF per bot; 0 = the kernel's autotuning
  pid_t targetPid = 0;           // the process under load, for CPU and memory; 0 = none
  std::string label = "load";    // names the run in progress lines
  bool dropAtEnd = false;        // at the end close at once, no DISCONNECT: a network blip
};

// One process's /proc readings at the phase boundaries of a run.
struct TargetSamples {
  std::optional<ProcSample> beforeConnect, handshakeEnd, runStart, runEnd;
};

struct LoadResult {
  // Handshakes.
  int attempted = 0;
  int online = 0;               // welcomed
  int64_t handshakeWallNs = 0;  // first connect to last reply
  std::vector<int64_t> handshakeLatencyNs;
  std::map<std::string, int64_t> failures;  // by text
  // Moving phase, counted only for snapshots that arrived inside it.
  int64_t runNs = 0;
  std::vector<int64_t> tickSpreadNs;   // per tick number, last minus first arrival
  std::vector<int64_t> snapshotGapNs;  // per bot, between consecutive snapshots
  std::vector<int64_t> moveVisibleNs;  // MOVE sent until the bot's own entry shows it
  int64_t ticksMeasured = 0;
  int64_t ticksMissed = 0;        // sum over bots of k-1 for a jump t -> t+k
  int64_t tickRepeats = 0;        // a bot got the same or an older tick number again
  int64_t tickNumbersAbsent = 0;  // inner tick numbers that no bot got
  int64_t botsWithoutSnapshot = 0;
  int64_t movesSent = 0, movesSeen = 0, chatsSent = 0;
  int64_t bytesReceived = 0, framesReceived = 0, playerEntries = 0, chatLinesReceived = 0;
  std::map<std::string, int64_t> drops;  // connections lost after the welcome, by cause
  bool kernelClock = false;              // arrivals timed by kernel receive stamps
  int64_t leaveNs = 0;                   // when the bots began to leave (wall clock)
  TargetSamples target, self;
  // In a run with bots on both transports, the figures above for the bots of
  // each alone (TCP first; no samples of the process under load); else empty.
  Transport transport = Transport::kTcp;
  std::vector<LoadResult> byTransport;
};

LoadResult runLoad(const LoadConfig& config);

}  // namespace fernwick::bench
