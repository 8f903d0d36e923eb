// The figures of a run with bots on both transports, and the page that sets
// all-TCP and mixed runs side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/load/report/json.h"
#include "tools/load/report/report.h"

namespace fernwick::bench {
namespace {

// Makes the result of `online` bots that all connected and all saw a move after moveMs. The one
// tick spread sample is a hundredth of that, so 800 ms of move gives 8 ms of spread, and the two
// figures cannot be mistaken for each other.
LoadResult bots(Transport t, int online, int64_t moveMs) {
  LoadResult r;
  r.transport = t;
  r.online = online;
  r.attempted = online;
  for (int i = 0; i < online; ++i) r.moveVisibleNs.push_back(moveMs * 1'000'000);
  r.tickSpreadNs = {moveMs * 10'000};
  r.framesReceived = 10;
  r.bytesReceived = 1000;
  return r;
}

// Each transport's figures come from its own bots under "tcp_" and "ws_",
// survive the JSON line, and failures and drops say which transport had
// them; a run on one transport has no such figures.
TEST(TransportFigures, AMixedRunReportsEachTransportApart) {
  LoadConfig config;
  config.transport = TransportMix::kMixed;
  config.seconds = 20;
  LoadResult tcp = bots(Transport::kTcp, 3, 500), ws = bots(Transport::kWebSocket, 2, 800);
  tcp.drops["closed by server"] = 1;
  ws.failures["WebSocket upgrade refused: HTTP/1.1 404 Not Found"] = 4;
  LoadResult all;
  all.online = 5;
  all.moveVisibleNs = tcp.moveVisibleNs;
  all.moveVisibleNs.insert(all.moveVisibleNs.end(), ws.moveVisibleNs.begin(), ws.moveVisibleNs.end());
  all.drops = tcp.drops;
  all.failures = ws.failures;
  all.byTransport = {tcp, ws};

  Report r = makeReport(config, all, "server", 1);
  EXPECT_EQ(r.info["transport"], "mixed");
  EXPECT_EQ(r.get("bots_online"), 5);
  EXPECT_EQ(r.get("move_visible_p99_ms"), 800);
  EXPECT_EQ(r.get("tcp_bots_online"), 3);
  EXPECT_EQ(r.get("tcp_move_visible_p99_ms"), 500);
  EXPECT_EQ(r.get("ws_bots_online"), 2);
  EXPECT_EQ(r.get("ws_move_visible_p99_ms"), 800);
  EXPECT_EQ(r.get("ws_tick_spread_p99_ms"), 8);
  const std::map<std::string, int64_t> failures = {
      {"ws: WebSocket upgrade refused: HTTP/1.1 404 Not Found", 4}};
  const std::map<std::string, int64_t> drops = {{"tcp: closed by server", 1}};
  EXPECT_EQ(r.failures, failures);
  EXPECT_EQ(r.drops, drops);

  auto j = parseJson(toJson(r));
  ASSERT_TRUE(j.has_value());
  Report back = reportFromJson(*j);
  EXPECT_EQ(back.values, r.values);
  EXPECT_EQ(back.failures, r.failures);

  config.transport = TransportMix::kWebSocket;
  ws.byTransport.clear();
  Report one = makeReport(config, ws, "server", 1);
  EXPECT_EQ(one.info["transport"], "ws");
  EXPECT_EQ(one.get("move_visible_p99_ms"), 800);
  EXPECT_FALSE(one.values.count("ws_move_visible_p99_ms"));
}

std::string round(double spreadTcp, double spreadMixed, double cpuTcp, double cpuMixed, double missedMixed,
                  double wsMove) {
  Report tcp, mixed;
  tcp.info["scenario"] = mixed.info["scenario"] = "N=2000";
  tcp.values = {{"tick_spread_p99_ms", spreadTcp},
                {"tick_spread_p50_ms", spreadTcp / 2},
                {"server_cpu_ms_per_tick", cpuTcp},
                {"ticks_missed", 0},
                {"move_visible_p99_ms", 600}};
  // Within the mixed run the WebSocket bots' spread is 0.9 times the TCP bots'.
  mixed.values = {{"tick_spread_p99_ms", spreadMixed},
                  {"tick_spread_p50_ms", spreadMixed / 2},
                  {"tcp_tick_spread_p99_ms", spreadMixed},
                  {"ws_tick_spread_p99_ms", spreadMixed * 0.9},
                  {"tcp_tick_spread_p50_ms", spreadMixed / 2},
                  {"ws_tick_spread_p50_ms", spreadMixed * 0.45},
                  {"server_cpu_ms_per_tick", cpuMixed},
                  {"ticks_missed", missedMixed},
                  {"move_visible_p99_ms", wsMove},
                  {"tcp_move_visible_p99_ms", 601},
                  {"ws_move_visible_p99_ms", wsMove}};
  return pairJson("transports", "mixed", mixed, "tcp", tcp);
}

std::string markdownOf(const std::vector<std::string>& lines) {
  std::vector<Json> parsed;
  for (const auto& line : lines) {
    auto j = parseJson(line);
    EXPECT_TRUE(j.has_value()) << line;
    if (j) parsed.push_back(std::move(*j));
  }
  return transportsMarkdown(parsed);
}

// Finds the first row whose first cell is exactly `first`. The leading newline ties the match to
// the start of a line and is then skipped. Several tables may have a row of that name, and later
// ones are not reached; a missing row gives an empty string.
std::string rowOf(const std::string& md, const std::string& first) {
  size_t at = md.find("\n| " + first + " |");
  if (at == std::string::npos) return "";
  return md.substr(at + 1, md.find('\n', at + 1) - at - 1);
}

// A ratio's median is the median of each round's ratio (1.10 for the
// spread here, not the 1.00 of the medians' ratio), and each target is
// judged on the medians.
TEST(TransportFigures, ThePageTakesRatiosWithinRoundsAndJudgesTheTargets) {
  const std::string md = markdownOf({
      round(20, 22, 100, 110, 0, 610),
      round(60, 30, 100, 104, 0, 620),
      round(30, 36, 100, 130, 0, 650),
  });
  EXPECT_EQ(rowOf(md, "1"),
            "| 1 | 20.00 | 22.00 | 1.10 | 100.0 | 110.0 | 1.10 | 0 | 0 | 600.00 | 601.00 | 610.00 |");
  EXPECT_EQ(rowOf(md, "median"),
            "| median | 30.00 | 30.00 | **1.10** | 100.0 | 110.0 | **1.10** | 0 | 0 | 600.00 | 601.00 | "
            "**620.00** |");
  EXPECT_NE(
      md.find("spread p99 mixed / TCP <= 1.15: 1.10 (met); CPU per tick mixed / TCP <= 1.15: 1.10 (met); "
              "no missed tick: at most 0 in any run (met); the WebSocket bots' move to visible p99 <= 700 "
              "ms: 620.00 (met)"),
      std::string::npos)
      << md;
  EXPECT_NE(
      md.find("| median | 15.00 | 15.00 | **1.10** | 30.00 | 27.00 | **0.90** | 15.00 | 13.50 | **0.90** |"),
      std::string::npos)
      << md;
  EXPECT_NE(md.find("## Round 3"), std::string::npos);

  const std::string missed = markdownOf({
      round(20, 30, 100, 120, 0, 690),
      round(20, 30, 100, 120, 2, 720),
  });
  EXPECT_NE(
      missed.find("spread p99 mixed / TCP <= 1.15: 1.50 (missed); CPU per tick mixed / TCP <= 1.15: 1.20 "
                  "(missed); no missed tick: at most 2 in any run (missed); the WebSocket bots' move to "
                  "visible p99 <= 700 ms: 705.00 (missed)"),
      std::string::npos)
      << missed;
}

}  // namespace
}  // namespace fernwick::bench
