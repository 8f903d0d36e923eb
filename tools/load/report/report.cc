/*
 * Turns the outcome of one load run into a flat record of named figures. makeReport calls the put
 * helpers in turn, each adding its own keys to the same record, and adds the figures of the moving
 * phase only when the run was configured to last. A figure that could not be worked out is either
 * stored empty or left out, and Report::get reads both as none. When the result carries two
 * transports, makeReport is applied again to each one's share, and chosen figures are copied back
 * under the transport's name.
 */
#include "tools/load/report/report.h"

#include <fmt/format.h>

#include "tools/load/report/metrics.h"
#include "tools/load/report/stats.h"

namespace fernwick::bench {
namespace {

// Events per second from a nanosecond span: 500 over 250,000,000 ns is 500 / 0.25 = 2000. A span
// of zero or less gives none, which keeps a division by zero out of the record.
std::optional<double> rate(double count, int64_t ns) {
  if (ns <= 0) return std::nullopt;
  return count / (static_cast<double>(ns) / 1e9);
}

using Values = std::map<std::string, std::optional<double>>;

// What the run was: its target, handshake and clocks, and the settings.
void putSettings(Report& rep, const LoadConfig& config, const LoadResult& r, const std::string& mode,
                 int writerThreads) {
  rep.info["mode"] = mode;
  rep.info["target"] = fmt::format("{}:{}", config.host, config.port);
  rep.info["handshake"] = config.login ? "login" : "register";
  rep.info["arrival_clock"] = r.kernelClock ? "kernel" : "user";
  rep.info["transport"] = std::string(transportMixName(config.transport));
  if (!config.label.empty()) rep.info["scenario"] = config.label;
  auto& v = rep.values;
  v["bots"] = config.bots;
  v["seconds"] = config.seconds;
  v["chat_every"] = config.chatEvery;
  v["inflight"] = config.inflight;
  v["client_threads"] = config.threads;
  if (mode == "floor") v["writer_threads"] = writerThreads;
}

// p50, p99 and (but for the move's) max of samples, under prefix.
void putDistribution(Values& v, const std::string& prefix, std::vector<int64_t> samples) {
  // distribution() sorts the vector it is given, so samples is taken by value and the run's own
  // lists keep their order.
  Distribution d = distribution(samples);
  v[prefix + "_p50_ms"] = d.p50Ms;
  v[prefix + "_p99_ms"] = d.p99Ms;
  if (prefix != "move_visible") v[prefix + "_max_ms"] = d.maxMs;
}

int64_t sum(const std::map<std::string, int64_t>& counts) {
  int64_t n = 0;
  for (const auto& [k, c] : counts) n += c;
  return n;
}

void putHandshakes(Values& v, const LoadResult& r) {
  v["bots_online"] = r.online;
  v["handshake_failures"] = static_cast<double>(sum(r.failures));
  v["handshakes_per_s"] = rate(r.online, r.handshakeWallNs);
  putDistribution(v, "handshake", r.handshakeLatencyNs);
}

void putMovingPhase(Values& v, const LoadResult& r) {
  putDistribution(v, "tick_spread", r.tickSpreadNs);
  putDistribution(v, "snapshot_gap", r.snapshotGapNs);
  putDistribution(v, "move_visible", r.moveVisibleNs);
  v["ticks_measured"] = static_cast<double>(r.ticksMeasured);
  v["ticks_missed"] = static_cast<double>(r.ticksMissed);
  v["tick_numbers_absent"] = static_cast<double>(r.tickNumbersAbsent);
  v["tick_repeats"] = static_cast<double>(r.tickRepeats);
  v["bots_without_snapshot"] = static_cast<double>(r.botsWithoutSnapshot);
  v["bots_dropped"] = static_cast<double>(sum(r.drops));
  v["moves_sent"] = static_cast<double>(r.movesSent);
  v["moves_seen"] = static_cast<double>(r.movesSeen);
  v["chats_sent"] = static_cast<double>(r.chatsSent);
  // The means divide by the frame count; with no frames their keys are left out altogether, not
  // stored empty.
  if (r.framesReceived > 0) {
    double frames = static_cast<double>(r.framesReceived);
    v["snapshot_bytes_mean"] = static_cast<double>(r.bytesReceived) / frames;
    v["players_per_snapshot"] = static_cast<double>(r.playerEntries) / frames;
    v["chat_lines_per_snapshot"] = static_cast<double>(r.chatLinesReceived) / frames;
  }
  v["received_mb_per_s"] = rate(static_cast<double>(r.bytesReceived) / 1e6, r.runNs);
}

// The CPU and memory of the process under load, and the tool's own CPU.
void putProcesses(Values& v, const LoadConfig& config, const LoadResult& r) {
  const TargetSamples& t = r.target;
  v["server_cpu_per_s_handshakes"] = cpuRate(t.beforeConnect, t.handshakeEnd);
  if (config.seconds > 0) {
    v["server_cpu_per_s"] = cpuRate(t.runStart, t.runEnd);
    if (auto c = v["server_cpu_per_s"]) v["server_cpu_ms_per_tick"] = *c * 600;
    v["client_cpu_per_s"] = cpuRate(r.self.runStart, r.self.runEnd);
  }
  if (t.beforeConnect) v["server_rss_before_mb"] = t.beforeConnect->rssKb / 1024;
  // With no moving phase the last sample that matters is the one at the end of the handshakes.
  const std::optional<ProcSample>& after = config.seconds > 0 ? t.runEnd : t.handshakeEnd;
  if (after) {
    v["server_rss_after_mb"] = after->rssKb / 1024;
    // Growth since before the connections, shared among the bots online: from 100,000 kB to
    // 300,000 kB with 5000 online is 40 kB each.
    if (t.beforeConnect && r.online > 0) {
      v["server_rss_per_client_kb"] = (after->rssKb - t.beforeConnect->rssKb) / r.online;
    }
  }
}

// Each transport's own figures beside those of all bots; failures and drops
// say which transport had them.
void putEachTransport(Report& rep, const LoadConfig& config, const LoadResult& r, const std::string& mode,
                      int writerThreads) {
  // makeReport has already copied the run's texts without a prefix; unless they are cleared they
  // would stand beside the prefixed ones.
  rep.failures.clear();
  rep.drops.clear();
  for (const LoadResult& sub : r.byTransport) {
    const std::string prefix(transportName(sub.transport));
    // This calls back into makeReport; it goes one level deep as long as a share's own byTransport
    // does not hold two entries.
    Report one = makeReport(config, sub, mode, writerThreads);
    for (const char* key : kPerTransport) {
      if (one.values.count(key)) rep.values[prefix + "_" + key] = one.get(key);
    }
    for (const auto& [k, n] : sub.failures) rep.failures[prefix + ": " + k] += n;
    for (const auto& [k, n] : sub.drops) rep.drops[prefix + ": " + k] += n;
  }
}

}  // namespace

std::optional<double> Report::get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::nullopt : it->second;
}

Report makeReport(const LoadConfig& config, const LoadResult& r, const std::string& mode, int writerThreads) {
  Report rep;
  putSettings(rep, config, r, mode, writerThreads);
  putHandshakes(rep.values, r);
  if (config.seconds > 0) putMovingPhase(rep.values, r);
  putProcesses(rep.values, config, r);
  rep.failures = r.failures;
  rep.drops = r.drops;
  // Must come after failures and drops are set, because it replaces both.
  if (r.byTransport.size() == 2) putEachTransport(rep, config, r, mode, writerThreads);
  return rep;
}

}  // namespace fernwick::bench
