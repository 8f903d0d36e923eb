// The tick: applies every queued action, then sends every client a snapshot
// (tick number, every player online, the chat lines new to that client).
// processActions runs on the main thread, one tick at a time.
//
// Encode once: the player list is the same for every client of a tick, so it
// is encoded once as the bytes of ServerMessage field 2; a client's frame is
// those bytes, then field 3 (current_tick), then field 4 (its chat lines,
// each encoded once when it entered the log). Fields in increasing order, so
// the frame is exactly the encoding of the whole message. Clients whose chat
// lines are the same run of the log get the very same frame: its payload is
// built once, and framed once for each framing in use (the length prefix,
// WebSocket), by the first client of that framing.
//
// Chat: a client that was up to date at the tick before gets every line
// since, however many there were (each player's share is bounded by the
// queue's chat rate); one further behind, by a mark it reported or a tick it
// missed, gets at most the newest 100 lines after its mark, and a newcomer the
// newest 5.
//
// Sending never waits on one client: frames go out without blocking, spread
// over the sender threads; what a client cannot take at once the flusher
// finishes before the write deadline, and a client whose previous frame is
// still unfinished gets no new frame that tick.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/mutex.h"
#include "server/game/chat_log.h"
#include "server/game/metrics.h"
#include "server/game/registry.h"
#include "server/game/sender_pool.h"
#include "server/net/connection.h"
#include "server/net/frame_sender.h"

namespace fernwick {

// What every frame of one tick shares, and the frames made so far.
class TickFrames {
 public:
  // newestLine: the stamp of the log's newest line as this tick began to
  // send (0 for none). upToDate: the previous tick's newestLine; a read-mark
  // at or above it is up to date.
  TickFrames(int64_t tick, std::vector<std::shared_ptr<const ChatLine>> catchUp, std::string playersBytes,
             int64_t newestLine = 0, int64_t upToDate = INT64_MAX);

  // One client's frame, and what the tick needs to know about it.
  struct ClientFrame {
    // Fails with kInvalidUtf8 when a text in it cannot be encoded.
    Result<std::shared_ptr<const std::string>> frame;
    // How many chat lines it carries.
    size_t lines = 0;
    // The client's read-mark once this frame is handed over: the newest
    // line it carries, or the mark it was chosen by.
    int64_t newMark = 0;
  };
  // The frame for a client, chosen by its read-mark. The mark stays where it
  // is: markHandedOver() moves it once the frame has left.
  ClientFrame frameFor(Player& player, const ChatLog& chat, Framing framing = Framing::kLengthPrefixed)
      EXCLUDES(mu_, player.mutex());
  // The frame went to the kernel or the flusher: its lines are the client's.
  static void markHandedOver(Player& player, const ClientFrame& made) EXCLUDES(player.mutex());

  const std::string& playersBytes() const { return *playersBytes_; }
  // The same bytes, for keeping beyond the tick.
  std::shared_ptr<const std::string> sharedPlayersBytes() const { return playersBytes_; }
  int64_t tick() const { return tick_; }
  int64_t newestLine() const { return newestLine_; }

 private:
  // A frame is fixed by the run of chat lines it carries: its first line and
  // how many follow (lines are immutable and the log only grows at its end).
  struct Key {
    const ChatLine* first;
    size_t count;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) ^ (k.count * 0x9e3779b97f4a7c15ULL);
    }
  };
  // Filled once, by the first client to need it (under built), and read by
  // the others once built. The length-prefixed frame is built first and
  // holds the payload; a WebSocket frame is framed from it, once, by the
  // first WebSocket client (under wsBuilt).
  struct Slot {
    std::once_flag built;
    std::shared_ptr<const ChatLine> first;  // keeps the key's address from reuse
    std::shared_ptr<const std::string> frame;
    Status error;  // when there is no frame
    std::once_flag wsBuilt;
    std::shared_ptr<const std::string> wsFrame;
  };
  template <typename It>
  Result<std::shared_ptr<const std::string>> frameWithLines(It begin, It end, size_t count, Framing framing)
      EXCLUDES(mu_);

  // constant after construction
  const int64_t tick_;
  const std::vector<std::shared_ptr<const ChatLine>> catchUp_;
  const std::shared_ptr<const std::string> playersBytes_;
  const int64_t newestLine_;
  const int64_t upToDate_;

  // Frames are looked up while the chat log is read.
  Mutex mu_ ACQUIRED_AFTER(ChatLog::chatMutex);
  std::unordered_map<Key, std::unique_ptr<Slot>, KeyHash> cache_ GUARDED_BY(mu_);
};

// What the tick works on: who is online, the chat, where its lines go and
// its figures. No store and no limiter: the tick never asks them.
struct TickWorld {
  LineWriter& log;  // operator's log
  LineWriter& out;  // standard output
  Registry& registry;
  ChatLog& chat;
  Metrics& metrics;
};

class Tick final : private FrameFailures {
 public:
  // Frames leave through sender, which outlives the tick's use of it (the
  // flusher's reports included). senderThreads: 0 picks min(8, cores).
  Tick(TickWorld world, FrameSender& sender, WallClock clock, size_t senderThreads = 0);

  // Why the tick could not start all its sender threads, or ok.
  const Status& status() const { return pool_.status(); }

  void processActions();

  // The tick's phases, public for tests and benchmarks.
  void applyActions(Registry::Snapshot& snap);
  TickFrames prepareFrames(const Registry::Snapshot& snap);
  void send(const Registry::Snapshot& snap, TickFrames& frames) EXCLUDES(lateLogMu_);

 private:
  // A CHAT's line, named by the speaker's record, while the speaker is
  // registered; called with the speaker's lock held.
  void postChat(int64_t id, std::string_view text);
  // The bytes of the frames the senders handed to the kernel since the last
  // call, on the tick's thread between send phases.
  uint64_t sentLastTick();
  // Every frame that failed, whoever found it: a sender (its log lines
  // given) or the flusher, on its thread (closedIt: the connection closed
  // itself for this failure). The line goes in the sender's lines, or at
  // once, or while the senders are at work after their lines; the player
  // goes offline and its connection is closed; the failure that closed the
  // connection counts in the figures, so a connection counts once and one
  // closed before (its session's end, a takeover) never.
  void failedFrame(int64_t id, Connection& conn, const Status& error, bool closedIt,
                   std::vector<std::string>* senderLog) EXCLUDES(lateLogMu_);
  void frameFailed(int64_t tag, Connection& conn, const Status& error, bool closedIt) override
      EXCLUDES(lateLogMu_) {
    failedFrame(tag, conn, error, closedIt, nullptr);
  }

  const TickWorld world_;
  FrameSender& sender_;
  const WallClock clock_;
  SenderPool pool_;
  // Each sender's log lines of the current tick, written once it is done, in
  // the order of its events.
  std::vector<std::vector<std::string>> senderLog_;
  // Each sender's frame bytes of the current tick, a cache line each.
  struct alignas(64) SentBytes {
    uint64_t bytes = 0;
  };
  std::vector<SentBytes> sentBytes_;
  // The newest line of the previous tick's frames, on the tick's thread; none
  // before the first tick.
  int64_t upToDate_ = INT64_MAX;

  // Taken alone.
  Mutex lateLogMu_;
  bool sending_ GUARDED_BY(lateLogMu_) = false;
  std::vector<std::string> lateLog_ GUARDED_BY(lateLogMu_);
};

}  // namespace fernwick
