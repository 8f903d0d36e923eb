// The operator's pages at N players: what a scrape of /metrics or a fetch of
// /status.json costs the web thread that serves it, and what reporting costs
// the tick. The pages read the figures without waiting on the tick; these
// say how much work they do meanwhile.
#include <benchmark/benchmark.h>

#include "server/observe/status_pages.h"
#include "testing/world.h"

namespace fernwick::bench {
namespace {

// Figures as after a busy minute: a tick every 600 ms and logins going on,
// and the player list of a tick of N players.
struct Busy {
  explicit Busy(size_t players) : world(players) {
    list = world.tick().prepareFrames(world.snapshot()).sharedPlayersBytes();
    for (int i = 0; i < 100; ++i)
      metrics.tickDone(metrics.now() - 30'000'000 - i * 100'000, i, 1 << 20, players, list);
    for (int i = 0; i < 20000; ++i) {
      metrics.storeCall(50'000 + i * 37);
      metrics.loginTried(i % 2 == 0, i % 7 != 0);
    }
  }
  test::World world;
  Metrics metrics{monotonicNowNanos, std::chrono::milliseconds(600)};
  std::shared_ptr<const std::string> list;
};

Busy& busyFor(size_t players) {
  static std::map<size_t, std::unique_ptr<Busy>> made;
  auto& busy = made[players];
  if (!busy) busy = std::make_unique<Busy>(players);
  return *busy;
}

// Fetches one page over and over; body_bytes is its size.
template <typename Fetch>
void fetchPage(benchmark::State& state, Fetch fetch) {
  Busy& busy = busyFor(static_cast<size_t>(state.range(0)));
  StatusPages pages(busy.metrics);
  size_t bytes = 0;
  for (auto _ : state) {
    WebReply reply = fetch(pages);
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_MetricsReply(benchmark::State& state) {
  fetchPage(state, [](StatusPages& pages) { return pages.metricsReply(); });
}
BENCHMARK(BM_MetricsReply)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The positions are decoded once per tick; later fetches of that tick reuse
// them.
void BM_StatusReplySameTick(benchmark::State& state) {
  fetchPage(state, [](StatusPages& pages) { return pages.statusReply(); });
}
BENCHMARK(BM_StatusReplySameTick)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The first fetch after a tick: the positions of N players decoded.
void BM_PositionsJson(benchmark::State& state) {
  Busy& busy = busyFor(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(positionsJson(*busy.list));
}
BENCHMARK(BM_PositionsJson)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// What the tick pays to report itself, once a tick.
void BM_TickDoneReport(benchmark::State& state) {
  Busy& busy = busyFor(5000);
  int64_t n = 0;
  for (auto _ : state) busy.metrics.tickDone(busy.metrics.now(), ++n, 1 << 20, 5000, busy.list);
}
BENCHMARK(BM_TickDoneReport);

}  // namespace
}  // namespace fernwick::bench
