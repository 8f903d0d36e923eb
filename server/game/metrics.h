// The server's figures: what the tick, the tick loop, the senders, the
// flusher and the sessions report as they go, for the operator's pages to
// read. Safe to call from any thread. Reporting costs the reporter an atomic
// add or a lock held for a few counters, never a wait on a reader: readers
// copy under the same short locks and do their arithmetic outside them.
//
// Two kinds of figure: totals since start (atomics, and cumulative
// histograms with fixed buckets for scrapers to take rates of), and windows
// over the last minute (one slot a second, sixty slots) for the live page's
// per-minute counts and its medians and 99th percentiles.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "db/position.h"
#include "server/net/connection.h"

namespace fernwick {

// A histogram of durations with fixed upper bounds, cumulative since start,
// as a scraper wants it. Lock-free; a reader's copy may miss records made
// while it reads, never counts one twice.
class DurationHistogram {
 public:
  // boundsSeconds: the buckets' upper bounds, increasing; +Inf is implied.
  explicit DurationHistogram(std::vector<double> boundsSeconds);

  void record(int64_t nanos);

  struct Counts {
    std::vector<double> bounds;    // seconds; +Inf not listed
    std::vector<uint64_t> counts;  // per bucket, not cumulative; one more than bounds, for +Inf
    double sumSeconds = 0;
    uint64_t count() const;
  };
  Counts read() const;

 private:
  const std::vector<double> bounds_;
  const std::vector<int64_t> boundsNanos_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<int64_t> sumNanos_{0};
};

// Durations over the last minute, for percentiles: one slot a second, each a
// histogram of buckets 1/16 of an octave wide, so a percentile comes out
// within about 3% of the true one.
class RecentDurations {
 public:
  explicit RecentDurations(MonotonicClock clock);

  void record(int64_t nanos) EXCLUDES(mu_);

  // Percentiles (q in (0, 1]) of the durations recorded in the last minute,
  // in nanoseconds; 0 for each when there were none.
  std::vector<double> percentiles(std::span<const double> qs) const EXCLUDES(mu_);

  // Bucket layout, public for its test: the bucket of a duration and the
  // middle of a bucket.
  static size_t bucketOf(int64_t nanos);
  static double middleOf(size_t bucket);
  static constexpr size_t kBuckets = 16 + 36 * 16;  // up to 2^40 ns (18 minutes)

 private:
  struct Slot {
    int64_t second = -1;
    std::array<uint32_t, kBuckets> counts{};
  };
  const MonotonicClock clock_;
  mutable Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
};

class Metrics {
 public:
  // clock: for durations, ages and the minute windows. tickPeriod: the tick
  // loop's rhythm, against which the tick is on time or not.
  Metrics(MonotonicClock clock, std::chrono::nanoseconds tickPeriod);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  int64_t now() const { return clock_(); }

  // The tick, at the end of each one: when it began (now() then), the tick
  // number its frames carried, the bytes of the frames it handed to the
  // kernel, the players online, and the player list as the tick encoded it
  // (the bytes of ServerMessage field 2, kept as they are: decoding them is
  // the reader's work).
  void tickDone(int64_t began, int64_t tickNumber, uint64_t frameBytes, size_t playersOnline,
                std::shared_ptr<const std::string> playerList) EXCLUDES(playersMu_);
  // The server, once started: from now on a tick is due every period.
  void serving();
  // The tick loop, after each tick: how many firings fell due while that
  // tick ran (0 when it ended in time).
  void firingsMissed(uint64_t missed);
  // A snapshot that could not be written (an error, or the write deadline).
  void failedWrite() EXCLUDES(eventsMu_);
  // A login or a registration that reached the limiters and the store, and
  // whether it was let in.
  void loginTried(bool registering, bool admitted) EXCLUDES(eventsMu_);
  // One call of a session into the store and how long it took.
  void storeCall(int64_t nanos);
  // Where the figures of the store's saves come from, asked each time the
  // figures are read (the store, once open); none until then. The source
  // must outlive the Metrics or be replaced first.
  void watchSaves(std::function<db::SaveHealth()> source) EXCLUDES(savesMu_);

  // Why a connection was closed at accept, before any session.
  enum class Refusal : uint8_t {
    kCap,       // the connection cap was reached
    kAddress,   // its address held the most connections not logged in
    kPreLogin,  // the connections not logged in held their whole share of the cap
  };
  static constexpr size_t kRefusals = 3;
  void connectionRefused(Refusal why);
  // A logged-in client's message past its input budget, dropped unread.
  void inputDropped(uint64_t bytes);
  // A connection closed for what it sent: overBudget, it stayed past its
  // input budget; else its partly received frame held the most while all of
  // them passed their budget, or found no memory.
  void closedForInput(bool overBudget);

  // Counts a client connection as open for its lifetime, by its framing:
  // the game port's length prefix (TCP) or WebSocket.
  class OpenConnection {
   public:
    OpenConnection(Metrics& metrics, Framing framing);
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

   private:
    std::atomic<int64_t>& open_;
  };

  // Everything at once, for the pages.
  struct Figures {
    double uptimeSeconds = 0;
    int64_t tickPeriodNanos = 0;
    uint64_t ticks = 0;
    int64_t lastTickNumber = 0;
    uint64_t playersOnline = 0;
    std::array<int64_t, kFramings> connections{};
    uint64_t lastTickFrameBytes = 0;
    uint64_t frameBytes = 0;
    uint64_t missedFirings = 0;
    uint64_t missedInRow = 0;
    // Since the last tick ended (or the server began serving).
    int64_t sinceLastTickNanos = 0;
    uint64_t failedWrites = 0;
    uint64_t logins = 0, loginRefusals = 0, registrations = 0, registrationRefusals = 0;
    struct Minute {
      uint64_t failedWrites = 0, logins = 0, loginRefusals = 0, registrations = 0, registrationRefusals = 0;
      uint64_t connectionsRefused = 0;  // for any Refusal
    } lastMinute;
    // Over the last minute, in nanoseconds.
    double tickP50 = 0, tickP99 = 0, storeP50 = 0, storeP99 = 0;
    DurationHistogram::Counts tickDurations, storeDurations;
    // The store's saves: kept for retrying, and failing for how long.
    uint64_t keptSaves = 0;
    bool savesFailing = false;
    int64_t savesFailingNanos = 0;
    std::string saveError;
    // Healthy: the tick runs on time and saves have not been failing for
    // kUnhealthyAfterFailingSaves.
    bool healthy = true;
    // Connections closed at accept, by Refusal.
    std::array<uint64_t, kRefusals> connectionsRefused{};
    uint64_t inputDroppedMessages = 0, inputDroppedBytes = 0;
    uint64_t closedOverInputBudget = 0, closedOverArrivingBudget = 0;
  };
  Figures read() const EXCLUDES(eventsMu_);
  // The player list of the last tick, as tickDone() was given it (null
  // before the first tick).
  std::shared_ptr<const std::string> playerList() const EXCLUDES(playersMu_);

  // The tick runs on time until it misses this many firings in a row, or
  // goes this many periods without finishing a tick.
  static constexpr uint64_t kUnhealthyAfterMissed = 3;
  static constexpr int64_t kUnhealthyAfterPeriods = 3;

 private:
  enum Event {
    kFailedWrite,
    kLogin,
    kLoginRefusal,
    kRegistration,
    kRegistrationRefusal,
    kConnectionRefusal,
    kEvents
  };
  void count(Event event) EXCLUDES(eventsMu_);

  const MonotonicClock clock_;
  const int64_t tickPeriodNanos_;
  const int64_t startedAt_;

  // Totals and gauges: plain atomics.
  std::atomic<uint64_t> ticks_{0};
  std::atomic<int64_t> lastTickNumber_{0};
  std::atomic<uint64_t> playersOnline_{0};
  std::array<std::atomic<int64_t>, kFramings> connections_{};
  std::atomic<uint64_t> lastTickFrameBytes_{0};
  std::atomic<uint64_t> frameBytes_{0};
  std::atomic<uint64_t> missedFirings_{0};
  std::atomic<uint64_t> missedInRow_{0};
  std::atomic<int64_t> lastTickEnded_;
  std::array<std::atomic<uint64_t>, kEvents> events_{};
  std::array<std::atomic<uint64_t>, kRefusals> refused_{};
  std::atomic<uint64_t> inputDroppedMessages_{0};
  std::atomic<uint64_t> inputDroppedBytes_{0};
  std::atomic<uint64_t> closedOverInputBudget_{0};
  std::atomic<uint64_t> closedOverArrivingBudget_{0};

  DurationHistogram tickHistogram_;
  DurationHistogram storeHistogram_;
  RecentDurations recentTicks_;
  RecentDurations recentStore_;

  // Events of the last minute, a slot a second.
  struct EventSlot {
    int64_t second = -1;
    std::array<uint32_t, kEvents> counts{};
  };
  mutable Mutex eventsMu_;
  std::vector<EventSlot> eventSlots_ GUARDED_BY(eventsMu_);

  mutable Mutex playersMu_;
  std::shared_ptr<const std::string> playerList_ GUARDED_BY(playersMu_);

  mutable Mutex savesMu_;
  std::function<db::SaveHealth()> saves_ GUARDED_BY(savesMu_);
};

}  // namespace fernwick
