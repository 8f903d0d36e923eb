// One tick without sockets: applying the actions, and making every client's
// frame (player list encoded once, chat lines chosen by read-mark), against
// the plain way of building and encoding a whole ServerMessage per client.
//
// A tick must produce N frames that each carry all N players, so the bytes
// it must produce grow as N^2; ns_per_kB (tick time over those bytes) shows
// whether the cost grows any faster than that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_set>

#include "protocol/frame.h"
#include "server/limits.h"
#include "server/wire/codec.h"
#include "testing/world.h"

namespace fernwick::bench {
namespace {

using test::die;
using test::World;

// Worlds are costly to fill and every benchmark leaves its world as it found
// it (marks are reset, moves stay in the same range), so one per size serves
// them all.
World& worldFor(size_t players) {
  static std::map<size_t, std::unique_ptr<World>> worlds;
  auto& world = worlds[players];
  if (!world) world = std::make_unique<World>(players);
  return *world;
}

// Wall time of the ticks measured, to relate it to the bytes they made.
class TickTimer {
 public:
  void start() { begin_ = std::chrono::steady_clock::now(); }
  void stop() {
    total_ += std::chrono::steady_clock::now() - begin_;
    ++ticks_;
  }
  double nanosPerTick() const {
    return ticks_ ? std::chrono::duration<double, std::nano>(total_).count() / static_cast<double>(ticks_)
                  : 0;
  }

 private:
  std::chrono::steady_clock::time_point begin_;
  std::chrono::steady_clock::duration total_{};
  int64_t ticks_ = 0;
};

// Runs tick() as the benchmark's iterations, every one from the marks the
// world was made with; tick() returns the bytes of the frames it made.
template <typename F>
size_t runTicks(benchmark::State& state, World& world, TickTimer& timer, F&& tick) {
  size_t tickBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.resetMarks();
    state.ResumeTiming();
    timer.start();
    tickBytes = tick();
    timer.stop();
  }
  world.resetMarks();
  return tickBytes;
}

// frame_bytes: what one tick hands over, the sum of every client's frame
// size (shared frames counted for each client); ns_per_kB: tick time over
// those bytes.
void reportTick(benchmark::State& state, size_t tickBytes, size_t playersBytes, const TickTimer& timer) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tickBytes));
  state.counters["frame_bytes"] = static_cast<double>(tickBytes);
  state.counters["players_bytes"] = static_cast<double>(playersBytes);
  state.counters["ns_per_kB"] = tickBytes ? timer.nanosPerTick() * 1000 / static_cast<double>(tickBytes) : 0;
}

// How many different frames one tick makes (clients whose new lines are
// the same run of the log share one).
size_t distinctFrames(World& world) {
  TickFrames frames = world.tick().prepareFrames(world.snapshot());
  std::unordered_set<const std::string*> seen;
  for (Player* player : world.players()) seen.insert(frameOf(frames, world, *player).get());
  world.resetMarks();
  return seen.size();
}

// Chat lines and player list encoded once, one frameFor per client; client
// i on WebSocket when webSocket(i).
template <typename F>
void tickFrames(benchmark::State& state, F webSocket) {
  World& world = worldFor(static_cast<size_t>(state.range(0)));
  size_t playersBytes = 0;
  TickTimer timer;
  size_t tickBytes = runTicks(state, world, timer, [&] {
    TickFrames frames = world.tick().prepareFrames(world.snapshot());
    playersBytes = frames.playersBytes().size();
    size_t bytes = 0;
    size_t i = 0;
    for (Player* player : world.players()) {
      const Framing framing = webSocket(i++) ? Framing::kWebSocket : Framing::kLengthPrefixed;
      auto made = frames.frameFor(*player, world.chat(), framing);
      if (!made.frame.ok()) die("frameFor: " + made.frame.message());
      benchmark::DoNotOptimize(made.frame);
      bytes += (*made.frame)->size();
    }
    return bytes;
  });
  reportTick(state, tickBytes, playersBytes, timer);
}

void BM_TickFrames(benchmark::State& state) {
  tickFrames(state, [](size_t) { return false; });
  state.counters["frames"] =
      static_cast<double>(distinctFrames(worldFor(static_cast<size_t>(state.range(0)))));
}
BENCHMARK(BM_TickFrames)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The same with every other client on WebSocket: each distinct frame is
// framed once more, for the other framing, and never per client.
void BM_TickFramesHalfWebSocket(benchmark::State& state) {
  tickFrames(state, [](size_t i) { return i % 2 == 1; });
}
BENCHMARK(BM_TickFramesHalfWebSocket)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The part of that done once per tick: catch-up list and player list.
void BM_PrepareFrames(benchmark::State& state) {
  World& world = worldFor(static_cast<size_t>(state.range(0)));
  size_t playersBytes = 0;
  for (auto _ : state) {
    TickFrames frames = world.tick().prepareFrames(world.snapshot());
    playersBytes = frames.playersBytes().size();
    benchmark::DoNotOptimize(frames.playersBytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * playersBytes));
  state.counters["players_bytes"] = static_cast<double>(playersBytes);
}
BENCHMARK(BM_PrepareFrames)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The plain way: every client's ServerMessage built whole and encoded with
// encodeMessage, as writeMessage would; the chat lines are chosen by the
// same rules. What it makes once per tick:
struct PlainTick {
  std::vector<std::shared_ptr<const ChatLine>> catchUp;
  std::vector<actions::PlayerState> list;
  actions::ServerMessage shared;  // tick and players set, for reuse
};

PlainTick preparePlain(World& world, bool fillShared) {
  PlainTick t;
  t.catchUp = world.chat().read([](const ChatHistory& history) {
    size_t from = history.size() > kChatCatchUpLines ? history.size() - kChatCatchUpLines : 0;
    return std::vector<std::shared_ptr<const ChatLine>>(history.begin() + static_cast<ptrdiff_t>(from),
                                                        history.end());
  });
  t.list.reserve(world.players().size());
  for (Player* player : world.players()) {
    MutexLock lock(player->mutex());
    actions::PlayerState& entry = t.list.emplace_back();
    entry.set_player_id(static_cast<int32_t>(player->ID));
    entry.set_x(static_cast<int32_t>(player->X));
    entry.set_y(static_cast<int32_t>(player->Y));
    entry.set_username(player->Username);
  }
  if (fillShared) {
    t.shared.set_current_tick(world.tickNumber());
    t.shared.mutable_players()->Reserve(static_cast<int>(t.list.size()));
    for (const auto& entry : t.list) *t.shared.add_players() = entry;
  }
  return t;
}

// copyPlayers: the player list is copied into a fresh message for the
// client; otherwise the shared message is reused with its chat lines
// replaced.
std::string plainFrame(World& world, PlainTick& t, Player& player, bool copyPlayers) {
  actions::ServerMessage own;
  actions::ServerMessage* message = &t.shared;
  if (copyPlayers) {
    own.set_current_tick(world.tickNumber());
    own.mutable_players()->Reserve(static_cast<int>(t.list.size()));
    for (const auto& entry : t.list) *own.add_players() = entry;
    message = &own;
  } else {
    t.shared.clear_chat_messages();
  }
  int64_t mark;
  {
    MutexLock lock(player.mutex());
    mark = player.LastSeenMsgTimestamp;
  }
  world.chat().read([&](const ChatHistory& history) {
    auto take = [&](auto begin, auto end) {
      if (begin == end) return;
      for (auto it = begin; it != end; ++it) *message->add_chat_messages() = (*it)->message;
      MutexLock lock(player.mutex());
      player.LastSeenMsgTimestamp = (*(end - 1))->message.timestamp();
    };
    if (mark == 0 && !t.catchUp.empty()) {
      take(t.catchUp.begin(), t.catchUp.end());
      return;
    }
    auto from = std::find_if(history.begin(), history.end(),
                             [&](const auto& line) { return line->message.timestamp() > mark; });
    take(from, history.end());
  });
  auto encoded = encodeMessage(*message);
  if (!encoded.ok()) die("encodeMessage: " + encoded.message());
  std::string frame;
  frame.reserve(4 + encoded.value().size());
  appendFrameLength(frame, encoded.value().size());
  frame += encoded.value();
  return frame;
}

// Whether the plain frames of the first clients are byte for byte the
// encode-once frames.
bool plainMatchesEncodeOnce(World& world, size_t clients) {
  clients = std::min(clients, world.players().size());
  TickFrames frames = world.tick().prepareFrames(world.snapshot());
  std::vector<std::string> once;
  for (size_t i = 0; i < clients; ++i) once.push_back(*frameOf(frames, world, *world.players()[i]));
  world.resetMarks();
  PlainTick t = preparePlain(world, false);
  bool same = true;
  for (size_t i = 0; i < clients; ++i)
    same = same && plainFrame(world, t, *world.players()[i], true) == once[i];
  world.resetMarks();
  return same;
}

void BM_TickPlain(benchmark::State& state, bool copyPlayers) {
  World& world = worldFor(static_cast<size_t>(state.range(0)));
  if (!plainMatchesEncodeOnce(world, 50)) {
    state.SkipWithError("plain frames differ from the encode-once frames");
    return;
  }
  TickTimer timer;
  size_t tickBytes = runTicks(state, world, timer, [&] {
    PlainTick t = preparePlain(world, !copyPlayers);
    size_t bytes = 0;
    for (Player* player : world.players()) {
      std::string frame = plainFrame(world, t, *player, copyPlayers);
      benchmark::DoNotOptimize(frame);
      bytes += frame.size();
    }
    return bytes;
  });
  size_t playersBytes = world.tick().prepareFrames(world.snapshot()).playersBytes().size();
  if (tickBytes != encodeOnceTickBytes(world)) {
    state.SkipWithError("plain tick bytes differ from the encode-once tick bytes");
    return;
  }
  reportTick(state, tickBytes, playersBytes, timer);
}
BENCHMARK_CAPTURE(BM_TickPlain, copy_players, true)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TickPlain, reuse_message, false)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

// Phase 2 with one MOVE per player; standard output goes nowhere.
void BM_ApplyActions(benchmark::State& state) {
  World& world = worldFor(static_cast<size_t>(state.range(0)));
  world.queueOneMoveEach();
  for (auto _ : state) world.tick().applyActions(world.snapshot());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * world.snapshot().actions.size()));
  world.snapshot().actions.clear();
}
BENCHMARK(BM_ApplyActions)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fernwick::bench
