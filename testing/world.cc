/*
 * Builds the state a tick works on, with players, chat lines and read-marks but no connections,
 * and measures the frames made from it. The constructor fills the registry and the chat log, takes
 * one snapshot and draws a read-mark for each player in it. Making a frame through frameOf()
 * advances that player's mark, so resetMarks() must run before the same tick can be made again.
 * Random choices come from fixed seeds, so repeated runs measure the same work.
 */
#include "testing/world.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "server/limits.h"

namespace fernwick::test {
namespace {

// Some instant in 2025, in nanoseconds since the Unix epoch.
constexpr int64_t kEpochNanos = 1'740'000'000'000'000'000;
// The tick's wall clock stands still an hour later.
constexpr int64_t kTickNanos = kEpochNanos + 3'600'000'000'000;

LineWriter::Sink discard() {
  return [](std::string_view) {};
}

std::unique_ptr<db::PlayerStore> openStore(const TempDir& dir) {
  if (!dir.ok()) die("mkdtemp failed");
  auto store = db::PlayerStore::InitDB(dir.file("fernwick.db"));
  if (!store.ok()) die("InitDB: " + store.message());
  return std::move(store.value());
}

// Chat text of 10 to 80 printable characters, words of a few letters.
std::string chatText(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> length(10, 80);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> space(0, 5);
  std::string text(length(rng), ' ');
  // About one character in six is a space.
  for (char& c : text) c = space(rng) == 0 ? ' ' : static_cast<char>(letter(rng));
  return text;
}

}  // namespace

void die(const std::string& what) {
  std::fprintf(stderr, "fernwick-microbench: %s\n", what.c_str());
  std::abort();
}

// Members are initialised in the order of their declaration, not of this list; ctx_ and tick_ come
// after the parts they are given. The chat clock moves on 1 ms each time it is read, so stamps
// rise and no two lines share one, which the read-marks rely on.
World::World(size_t players, size_t chatLines, MarkSpread spread)
    : dir_("fernwick-bench"),
      log_(discard(), true),
      out_(discard(), false),
      store_(openStore(dir_)),
      registry_(log_),
      nextStamp_(kEpochNanos),
      chat_([this] { return nextStamp_ += 1'000'000; }),
      ctx_{log_,     out_,          *store_,  limiter_,     registry_,      chat_,
           flusher_, loginLimiter_, metrics_, preLoginLog_, accountLimiter_},
      tick_(
          TickWorld{log_, out_, registry_, chat_, metrics_}, sender_, [] { return kTickNanos; }, 1) {
  // One generator serves all the draws below, so adding or moving a draw changes every later one
  // and with it the measured data.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int64_t> coord(0, 999);
  for (size_t i = 1; i <= players; ++i) {
    auto id = static_cast<int64_t>(i);
    // No socket: the tick's frame making never touches the connection.
    (void)registry_.admitPlayer(id, "player" + std::to_string(id), coord(rng), coord(rng), nullptr);
  }
  // Needs at least one player: the range 1 to 0 is not a valid one.
  std::uniform_int_distribution<int32_t> speaker(1, static_cast<int32_t>(players));
  for (size_t i = 0; i < chatLines; ++i) {
    if (i % 10 == 0) {
      chat_.addSystemMessage("player" + std::to_string(speaker(rng)) + " connected");
    } else {
      int32_t id = speaker(rng);
      chat_.addChatMessage(id, "player" + std::to_string(id), chatText(rng));
    }
  }

  snap_ = registry_.snapshotRegistry();
  // Bare pointers, kept alive by the owners in snap_.targets. The order is fixed here once, and
  // marks_ is indexed by it.
  for (auto& online : snap_.targets) order_.push_back(online.player.get());

  std::vector<int64_t> stamps = chat_.read([](const ChatHistory& history) {
    std::vector<int64_t> out;
    for (const auto& line : history) out.push_back(line->message.timestamp());
    return out;
  });
  std::uniform_int_distribution<int> percent(0, 99);
  // Index of the first line posted this tick, or 0 when the log has no older lines. With 100 lines
  // it is 97, so the mark for a player who missed only this tick is stamps[96].
  const size_t runStart = stamps.size() > kLinesThisTick ? stamps.size() - kLinesThisTick : 0;
  std::uniform_int_distribution<size_t> behindBy(0, runStart > 0 ? runStart - 1 : 0);
  marks_.reserve(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    // With the default spread, 0 to 4 is catch-up, 5 to 19 behind, 20 to 89 new this tick, and 90
    // to 99 keeps the newest stamp, having seen everything. An empty log leaves every mark at 0.
    int p = percent(rng);
    int64_t mark = stamps.empty() ? 0 : stamps.back();
    if (p < spread.catchUp) {
      mark = 0;
    } else if (p < spread.catchUp + spread.behind && !stamps.empty()) {
      mark = stamps[behindBy(rng)];
    } else if (p < spread.catchUp + spread.behind + spread.newThisTick && runStart > 0) {
      mark = stamps[runStart - 1];
    }
    marks_.push_back(mark);
  }
  resetMarks();
}

World::~World() = default;

int64_t World::tickNumber() const { return kTickNanos / kNanosPerTick; }

void World::resetMarks() {
  for (size_t i = 0; i < order_.size(); ++i) {
    MutexLock lock(order_[i]->mutex());
    order_[i]->LastSeenMsgTimestamp = marks_[i];
  }
}

void World::queueOneMoveEach() {
  // A generator of its own, seeded on each call, so every call queues the same moves.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> coord(0, 999);
  for (Player* player : order_) {
    actions::Action move;
    move.set_type(actions::Action::MOVE);
    move.set_x(coord(rng));
    move.set_y(coord(rng));
    registry_.queueActions(player->ID, {move});
  }
  // Only the actions are replaced. The targets stay as they were, so order_ and marks_ still match
  // them.
  snap_.actions = registry_.snapshotRegistry().actions;
}

std::shared_ptr<const std::string> frameOf(TickFrames& frames, World& world, Player& player) {
  auto made = frames.frameFor(player, world.chat());
  if (!made.frame.ok()) die("frameFor: " + made.frame.message());
  // Must come before the frame is moved out of made on the next line, and after the check, so that
  // a mark advances only for a frame that exists.
  TickFrames::markHandedOver(player, made);
  return std::move(made.frame).value();
}

size_t encodeOnceTickBytes(World& world) {
  TickFrames frames = world.tick().prepareFrames(world.snapshot());
  size_t total = 0;
  for (Player* player : world.players()) total += frameOf(frames, world, *player)->size();
  // Without this a second call would find the lines already seen and count smaller frames.
  world.resetMarks();
  return total;
}

}  // namespace fernwick::test
