#include "server/game/tick.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include "protocol/frame.h"
#include "protocol/wire.h"
#include "server/limits.h"
#include "server/wire/codec.h"
#include "server/wire/framing.h"

namespace fernwick {
namespace {

// int32 fields travel as the varint of the value sign-extended to 64 bits.
uint64_t int32Wire(int64_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); }

size_t defaultSenderThreads() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<size_t>(8, cores);
}

// The player list as the bytes of ServerMessage field 2, one record each,
// its fields in increasing number order as a full encode writes them.
static_assert(std::size(kSnapshotPlayerFields) == 4,
              "a PlayerState field the player list below does not write");
static_assert(actions::PlayerState::kPlayerIdFieldNumber < actions::PlayerState::kXFieldNumber &&
                  actions::PlayerState::kXFieldNumber < actions::PlayerState::kYFieldNumber &&
                  actions::PlayerState::kYFieldNumber < actions::PlayerState::kUsernameFieldNumber,
              "the player list writes its fields in increasing number order");
// A record whose name cannot be encoded (logins refuse such names) is left
// out rather than make every frame of the tick fail.
std::string encodePlayerList(const std::vector<Registry::Snapshot::Target>& targets) {
  std::string list;
  list.reserve(targets.size() * 24);
  std::string entry;
  for (const auto& target : targets) {
    Player& player = *target.player;
    if (!player.usernameIsUtf8) continue;
    int64_t x, y;
    {
      MutexLock lock(player.mutex());
      x = player.X;
      y = player.Y;
    }
    entry.clear();
    appendVarintField(entry, actions::PlayerState::kPlayerIdFieldNumber, int32Wire(player.ID));
    appendVarintField(entry, actions::PlayerState::kXFieldNumber, int32Wire(x));
    appendVarintField(entry, actions::PlayerState::kYFieldNumber, int32Wire(y));
    if (!player.Username.empty()) {
      appendLengthDelimited(entry, actions::PlayerState::kUsernameFieldNumber, player.Username);
    }
    appendLengthDelimited(list, kServerMessagePlayersField, entry);
  }
  return list;
}

void appendDropLines(std::vector<std::string>& lines, int64_t id, const DroppedActions& dropped) {
  if (dropped.overQueueLimit) {
    lines.push_back(fmt::format("Dropped {} actions from player {}: more than {} in one tick",
                                dropped.overQueueLimit, id, kMaxQueuedActionsPerTick));
  }
  if (dropped.overChatRate) {
    lines.push_back(fmt::format("Dropped {} chat lines from player {}: more than {} in one tick",
                                dropped.overChatRate, id, kMaxChatLinesPerTick));
  }
  if (dropped.chatTooLong) {
    lines.push_back(fmt::format("Dropped {} chat lines from player {}: longer than {} bytes",
                                dropped.chatTooLong, id, kMaxChatBytes));
  }
}

}  // namespace

TickFrames::TickFrames(int64_t tick, std::vector<std::shared_ptr<const ChatLine>> catchUp,
                       std::string playersBytes, int64_t newestLine, int64_t upToDate)
    : tick_(tick),
      catchUp_(std::move(catchUp)),
      playersBytes_(std::make_shared<const std::string>(std::move(playersBytes))),
      newestLine_(newestLine),
      upToDate_(upToDate) {}

template <typename It>
Result<std::shared_ptr<const std::string>> TickFrames::frameWithLines(It begin, It end, size_t count,
                                                                      Framing framing) {
  Slot* slot;
  {
    MutexLock lock(mu_);
    auto& entry = cache_[Key{count ? begin->get() : nullptr, count}];
    if (!entry) {
      entry = std::make_unique<Slot>();
      if (count) entry->first = *begin;
    }
    slot = entry.get();
  }
  // The first client to need a frame builds it; the others wait for it.
  std::call_once(slot->built, [&] {
    bool encodable = true;
    std::string tickField;
    appendVarintField(tickField, kServerMessageTickField, static_cast<uint64_t>(tick_));
    size_t body = playersBytes_->size() + tickField.size();
    for (It it = begin; it != end; ++it) {
      body += (*it)->encoded.size();
      encodable = encodable && (*it)->encodable;
    }
    if (!encodable) {
      slot->error = invalidUtf8Error();
      return;
    }
    auto frame = std::make_shared<std::string>();
    frame->reserve(4 + body);
    appendFrameLength(*frame, body);
    *frame += *playersBytes_;
    *frame += tickField;
    for (It it = begin; it != end; ++it) *frame += (*it)->encoded;
    slot->frame = std::move(frame);
  });
  if (!slot->frame) return slot->error;
  if (framing == Framing::kLengthPrefixed) return slot->frame;
  std::call_once(slot->wsBuilt, [&] {
    slot->wsFrame = framed(Framing::kWebSocket, std::string_view(*slot->frame).substr(kFrameHeaderSize));
  });
  return slot->wsFrame;
}

TickFrames::ClientFrame TickFrames::frameFor(Player& player, const ChatLog& chat, Framing framing) {
  int64_t mark;
  {
    MutexLock lock(player.mutex());
    mark = player.LastSeenMsgTimestamp;
  }
  size_t lines = 0;
  int64_t newMark = mark;
  auto frame = chat.read([&](const ChatHistory& history) -> Result<std::shared_ptr<const std::string>> {
    if (mark == 0 && !catchUp_.empty()) {
      lines = catchUp_.size();
      newMark = catchUp_.back()->message.timestamp();
      return frameWithLines(catchUp_.begin(), catchUp_.end(), lines, framing);
    }
    // Stamps strictly increase along the log, so the unseen lines are the
    // run after the last line at or below the mark.
    auto from = std::upper_bound(history.begin(), history.end(), mark,
                                 [](int64_t m, const auto& line) { return m < line->message.timestamp(); });
    lines = static_cast<size_t>(history.end() - from);
    if (mark < upToDate_ && lines > kChatHistoryLines) {
      from = history.end() - static_cast<ptrdiff_t>(kChatHistoryLines);
      lines = kChatHistoryLines;
    }
    if (lines > 0) newMark = history.back()->message.timestamp();
    return frameWithLines(from, history.end(), lines, framing);
  });
  return {std::move(frame), lines, newMark};
}

void TickFrames::markHandedOver(Player& player, const ClientFrame& made) {
  if (made.lines == 0) return;
  MutexLock lock(player.mutex());
  player.LastSeenMsgTimestamp = made.newMark;
}

Tick::Tick(TickWorld world, FrameSender& sender, WallClock clock, size_t senderThreads)
    : world_(world),
      sender_(sender),
      clock_(std::move(clock)),
      pool_(senderThreads ? senderThreads : defaultSenderThreads()),
      senderLog_(pool_.size()),
      sentBytes_(pool_.size()) {}

void Tick::processActions() {
  const int64_t began = world_.metrics.now();
  Registry::Snapshot snap = world_.registry.snapshotRegistry();
  applyActions(snap);
  TickFrames frames = prepareFrames(snap);
  send(snap, frames);
  // Every client that was up to date has now been offered every line up to
  // the newest the frames began with; past the newest 100 those may go.
  world_.chat.trim(frames.newestLine());
  upToDate_ = frames.newestLine();
  world_.metrics.tickDone(began, frames.tick(), sentLastTick(), snap.targets.size(),
                          frames.sharedPlayersBytes());
}

void Tick::applyActions(Registry::Snapshot& snap) {
  std::string stdoutLines;
  std::vector<std::string> dropLines;
  for (const auto& queued : snap.actions) {
    if (!queued.player) continue;  // no record: discarded
    const int64_t id = queued.id;
    appendDropLines(dropLines, id, queued.dropped);
    Player& player = *queued.player;
    MutexLock lock(player.mutex());
    for (const auto& action : queued.actions) {
      switch (action.type()) {
        case actions::Action::MOVE:
          player.X = action.x();
          player.Y = action.y();
          appendEscapedLine(stdoutLines, fmt::format("Player {} moved to ({}, {})", id, player.X, player.Y));
          break;
        case actions::Action::CHAT:
          postChat(id, action.chat_message());
          appendEscapedLine(stdoutLines, fmt::format("Player {} says: {}", id, action.chat_message()));
          break;
        default: break;
      }
    }
  }
  world_.out.block(stdoutLines);
  if (!dropLines.empty()) world_.log.lines(dropLines);
}

void Tick::postChat(int64_t id, std::string_view text) {
  // The speaker may have left since the snapshot: its line is then dropped.
  // A line carries the id as the wire does, in 32 bits, and the speaker is
  // the player registered under that id.
  auto speakerID = static_cast<int32_t>(id);
  if (auto speaker = world_.registry.findPlayer(speakerID)) {
    world_.chat.addChatMessage(speakerID, speaker->Username, text);
  }
}

TickFrames Tick::prepareFrames(const Registry::Snapshot& snap) {
  int64_t tick = clock_() / kNanosPerTick;
  int64_t newestLine = 0;
  auto catchUp = world_.chat.read([&](const ChatHistory& history) {
    if (!history.empty()) newestLine = history.back()->message.timestamp();
    size_t from = history.size() > kChatCatchUpLines ? history.size() - kChatCatchUpLines : 0;
    return std::vector<std::shared_ptr<const ChatLine>>(history.begin() + static_cast<ptrdiff_t>(from),
                                                        history.end());
  });
  return TickFrames(tick, std::move(catchUp), encodePlayerList(snap.targets), newestLine, upToDate_);
}

void Tick::send(const Registry::Snapshot& snap, TickFrames& frames) {
  {
    MutexLock lock(lateLogMu_);
    sending_ = true;
  }
  pool_.run(snap.targets.size(), [&](size_t i, size_t worker) {
    const Registry::Snapshot::Target& t = snap.targets[i];
    Connection& conn = *t.conn;
    auto& log = senderLog_[worker];
    // The first write to fail breaks the connection; frames after it, and
    // writes to a connection closed before, fail alike.
    auto failed = [&](const Status& error) { failedFrame(t.id, conn, error, false, &log); };
    // Still finishing last tick's frame: nothing new this tick, and the chat
    // lines wait for the next one.
    if (conn.hasPendingFrame()) return;
    auto made = frames.frameFor(*t.player, world_.chat, conn.framing());
    if (!made.frame.ok()) {
      failed(made.frame.status());
      return;
    }
    const size_t bytes = made.frame.value()->size();
    auto sent = sender_.trySend(conn, std::move(made.frame).value(), *this, t.id);
    // The session's own reply is still going out: these lines were not
    // sent, so they stay unseen.
    if (sent.ok() && *sent == Connection::SendOutcome::kBusy) return;
    if (made.lines > 0) log.push_back(fmt::format("Sending {} new messages to player {}", made.lines, t.id));
    if (sent.ok()) {
      // Set with no other lock held (applying a CHAT takes the chat log's
      // lock under the player's).
      TickFrames::markHandedOver(*t.player, made);
      sentBytes_[worker].bytes += bytes;
    } else {
      failed(sent.status());
    }
  });
  for (auto& lines : senderLog_) {
    world_.log.lines(lines);
    lines.clear();
  }
  std::vector<std::string> late;
  {
    MutexLock lock(lateLogMu_);
    sending_ = false;
    late.swap(lateLog_);
  }
  if (!late.empty()) world_.log.lines(late);
}

uint64_t Tick::sentLastTick() {
  uint64_t total = 0;
  for (auto& sender : sentBytes_) total += std::exchange(sender.bytes, 0);
  return total;
}

void Tick::failedFrame(int64_t id, Connection& conn, const Status& error, bool closedIt,
                       std::vector<std::string>* senderLog) {
  std::string line = fmt::format("Failed to send update to player {}: {}", id, error.message());
  if (senderLog) {
    senderLog->push_back(std::move(line));
  } else {
    bool deferred = false;
    {
      MutexLock lock(lateLogMu_);
      if (sending_) {
        lateLog_.push_back(line);
        deferred = true;
      }
    }
    if (!deferred) world_.log.line(line);
  }
  world_.registry.dropPlayer(id, &conn);
  // The stream is unusable now: closing it tells the client, and its
  // session's clean-up saves the position.
  const bool closedHere = conn.close();
  if (closedIt || closedHere) world_.metrics.failedWrite();
}

}  // namespace fernwick
