/*
 * Gathers the server's running figures from many threads and hands them out as one Figures value.
 * Logins, refusals and failed writes go two ways: into relaxed atomic totals that only grow, and
 * into one-second slots under a mutex, from which the last minute is summed. Tick and store
 * durations likewise go to a histogram with fixed bounds and to finer buckets for recent
 * percentiles. read() collects it all, asks the save source and judges health. It loads the
 * figures one after another, so they need not agree to the last event while others report.
 */
#include "server/game/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "server/limits.h"

namespace fernwick {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// slotFor takes its index modulo a literal 60, so a vector with fewer slots than that would be
// indexed past its end.
constexpr size_t kMinuteSlots = 60;

int64_t secondOf(int64_t nanos) { return nanos / kNanosPerSecond; }

// The slot of a minute window that counts the given second, emptied first
// when it last counted an older one.
template <typename Slot>
Slot& slotFor(std::vector<Slot>& slots, int64_t second) {
  // Seconds 65 and 125 share slot 5, so the counts of 65 last until something is recorded in 125.
  // The added 60 keeps the index in range for a negative second: -1 gives 59.
  Slot& slot = slots[static_cast<size_t>(((second % 60) + 60) % 60)];
  if (slot.second != second) {
    slot = Slot{};
    slot.second = second;
  }
  return slot;
}

// Whether a slot counts a second of the minute that ends at now.
bool inLastMinute(int64_t slotSecond, int64_t nowSecond) {
  // At second 100 this takes 41 to 100. A slot that nothing has reused still holds old counts, so
  // readers must ask this before adding a slot up.
  return slotSecond > nowSecond - static_cast<int64_t>(kMinuteSlots) && slotSecond <= nowSecond;
}

// Scrapers see the tick against its 600 ms period, and store calls from
// tens of microseconds (a cached read) to the store's 5 s busy wait.
const std::vector<double> kTickBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,  0.5,    0.6,   1,    2.5,   5,    10};
const std::vector<double> kStoreBounds = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                          0.025,   0.05,   0.1,     0.25,   0.5,   1,      2.5,   5};

}  // namespace

// Members are initialised in the order of their declaration, so bounds_ must be declared before
// boundsNanos_ and counts_, which read it. The extra count at the end takes durations above the
// largest bound.
DurationHistogram::DurationHistogram(std::vector<double> boundsSeconds)
    : bounds_(std::move(boundsSeconds)),
      boundsNanos_([this] {
        std::vector<int64_t> nanos;
        for (double b : bounds_) nanos.push_back(std::llround(b * kNanosPerSecond));
        return nanos;
      }()),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// The bounds must be ascending for the binary search. With kTickBounds, 5,000,000 ns lands in
// bucket 2 (0.005 s) and 5,000,001 ns in bucket 3. Counts are per bucket, not cumulative.
void DurationHistogram::record(int64_t nanos) {
  // Each bucket counts the durations up to and including its bound.
  size_t bucket = static_cast<size_t>(std::lower_bound(boundsNanos_.begin(), boundsNanos_.end(), nanos) -
                                      boundsNanos_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(nanos, std::memory_order_relaxed);
}

// Takes no lock, so a record() under way may show in the counts and not yet in the sum.
DurationHistogram::Counts DurationHistogram::read() const {
  Counts c;
  c.bounds = bounds_;
  c.counts.resize(bounds_.size() + 1);
  for (size_t i = 0; i < c.counts.size(); ++i) c.counts[i] = counts_[i].load(std::memory_order_relaxed);
  c.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / kNanosPerSecond;
  return c;
}

uint64_t DurationHistogram::Counts::count() const {
  uint64_t total = 0;
  for (uint64_t n : counts) total += n;
  return total;
}

RecentDurations::RecentDurations(MonotonicClock clock) : clock_(std::move(clock)), slots_(kMinuteSlots) {}

// Below 16 ns each value has its own bucket; above, each power of two is split into 16 equal
// parts, which keeps a bucket's width within a sixteenth of its lower end. 1000 ns has octave 9
// and 1000 >> 5 = 31, so part 15 and bucket 16 + 80 + 15 = 111. From 2^40 ns, about 18 minutes,
// everything shares the last bucket.
size_t RecentDurations::bucketOf(int64_t nanos) {
  if (nanos < 16) return nanos < 0 ? 0 : static_cast<size_t>(nanos);
  auto v = static_cast<uint64_t>(nanos);
  const int octave = std::bit_width(v) - 1;  // 4 and up
  if (octave >= 40) return kBuckets - 1;
  // The octave's 16 parts, by the four bits after the leading one.
  const uint64_t part = (v >> (octave - 4)) - 16;
  return 16 + static_cast<size_t>(octave - 4) * 16 + static_cast<size_t>(part);
}

// Inverse of bucketOf, and must change with it. Bucket 111 gives octave 9, part 15 and width 32,
// so it covers 992 to 1023 and its middle is 1007.5.
double RecentDurations::middleOf(size_t bucket) {
  if (bucket < 16) return static_cast<double>(bucket);
  const size_t octave = (bucket - 16) / 16 + 4;
  const uint64_t part = (bucket - 16) % 16;
  const uint64_t width = uint64_t{1} << (octave - 4);
  const uint64_t lower = (16 + part) * width;
  return static_cast<double>(lower) + static_cast<double>(width - 1) / 2;
}

// The clock and the bucket are worked out before locking, so the mutex is held only for the slot.
void RecentDurations::record(int64_t nanos) {
  const int64_t second = secondOf(clock_());
  const size_t bucket = bucketOf(nanos);
  MutexLock lock(mu_);
  ++slotFor(slots_, second).counts[bucket];
}

std::vector<double> RecentDurations::percentiles(std::span<const double> qs) const {
  const int64_t now = secondOf(clock_());
  std::vector<uint64_t> merged(kBuckets);
  {
    MutexLock lock(mu_);
    for (const Slot& slot : slots_) {
      if (!inLastMinute(slot.second, now)) continue;
      for (size_t i = 0; i < kBuckets; ++i) merged[i] += slot.counts[i];
    }
  }
  uint64_t total = 0;
  for (uint64_t n : merged) total += n;
  std::vector<double> out;
  for (double q : qs) {
    if (total == 0) {
      out.push_back(0);
      continue;
    }
    // The smallest duration that at least q of them do not exceed.
    auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * static_cast<double>(total))));
    uint64_t seen = 0;
    size_t bucket = 0;
    while (bucket + 1 < kBuckets && seen + merged[bucket] < rank) seen += merged[bucket++];
    out.push_back(middleOf(bucket));
  }
  return out;
}

// The clock is copied from clock_, since the parameter has been moved from. lastTickEnded_ starts
// at the start time, so a server that has not ticked yet is measured from there.
Metrics::Metrics(MonotonicClock clock, std::chrono::nanoseconds tickPeriod)
    : clock_(std::move(clock)),
      tickPeriodNanos_(tickPeriod.count()),
      startedAt_(clock_()),
      lastTickEnded_(startedAt_),
      tickHistogram_(kTickBounds),
      storeHistogram_(kStoreBounds),
      recentTicks_(clock_),
      recentStore_(clock_),
      eventSlots_(kMinuteSlots) {}

// began must be a reading of the same clock as now(), since the duration is the difference of the
// two.
void Metrics::tickDone(int64_t began, int64_t tickNumber, uint64_t frameBytes, size_t playersOnline,
                       std::shared_ptr<const std::string> playerList) {
  const int64_t ended = now();
  tickHistogram_.record(ended - began);
  recentTicks_.record(ended - began);
  lastTickNumber_.store(tickNumber, std::memory_order_relaxed);
  playersOnline_.store(playersOnline, std::memory_order_relaxed);
  lastTickFrameBytes_.store(frameBytes, std::memory_order_relaxed);
  frameBytes_.fetch_add(frameBytes, std::memory_order_relaxed);
  lastTickEnded_.store(ended, std::memory_order_relaxed);
  ticks_.fetch_add(1, std::memory_order_relaxed);
  {
    MutexLock lock(playersMu_);
    playerList_.swap(playerList);
  }
  // The previous list, if no reader holds it, is freed here, unlocked.
}

// Restarts the wait that read() measures since the last tick, without counting a tick, so time
// spent before this call does not weigh on health.
void Metrics::serving() { lastTickEnded_.store(now(), std::memory_order_relaxed); }

// Must also be called with 0, as only that ends a run: calls with 2, 1 and 0 leave the total 3
// higher and the run at 0.
void Metrics::firingsMissed(uint64_t missed) {
  missedFirings_.fetch_add(missed, std::memory_order_relaxed);
  if (missed == 0) {
    missedInRow_.store(0, std::memory_order_relaxed);
  } else {
    missedInRow_.fetch_add(missed, std::memory_order_relaxed);
  }
}

// The total goes up before the slot does, so a reader in between sees the event in the total only.
void Metrics::count(Event event) {
  events_[event].fetch_add(1, std::memory_order_relaxed);
  const int64_t second = secondOf(now());
  MutexLock lock(eventsMu_);
  ++slotFor(eventSlots_, second).counts[event];
}

void Metrics::failedWrite() { count(kFailedWrite); }

void Metrics::loginTried(bool registering, bool admitted) {
  if (registering) {
    count(admitted ? kRegistration : kRegistrationRefusal);
  } else {
    count(admitted ? kLogin : kLoginRefusal);
  }
}

void Metrics::storeCall(int64_t nanos) {
  storeHistogram_.record(nanos);
  recentStore_.record(nanos);
}

// The reason is kept only in the totals; the last minute counts refusals of every reason together.
void Metrics::connectionRefused(Refusal why) {
  refused_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  count(kConnectionRefusal);
}

void Metrics::inputDropped(uint64_t bytes) {
  inputDroppedMessages_.fetch_add(1, std::memory_order_relaxed);
  inputDroppedBytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void Metrics::closedForInput(bool overBudget) {
  (overBudget ? closedOverInputBudget_ : closedOverArrivingBudget_).fetch_add(1, std::memory_order_relaxed);
}

// Counts a connection for as long as this object lives. It keeps a reference into metrics, which
// must therefore outlive it.
Metrics::OpenConnection::OpenConnection(Metrics& metrics, Framing framing)
    : open_(metrics.connections_[static_cast<size_t>(framing)]) {
  open_.fetch_add(1, std::memory_order_relaxed);
}

Metrics::OpenConnection::~OpenConnection() { open_.fetch_sub(1, std::memory_order_relaxed); }

void Metrics::watchSaves(std::function<db::SaveHealth()> source) {
  MutexLock lock(savesMu_);
  saves_ = std::move(source);
}

Metrics::Figures Metrics::read() const {
  Figures f;
  const int64_t at = now();
  f.uptimeSeconds = static_cast<double>(at - startedAt_) / kNanosPerSecond;
  f.tickPeriodNanos = tickPeriodNanos_;
  f.ticks = ticks_.load(std::memory_order_relaxed);
  f.lastTickNumber = lastTickNumber_.load(std::memory_order_relaxed);
  f.playersOnline = playersOnline_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kFramings; ++i) f.connections[i] = connections_[i].load(std::memory_order_relaxed);
  f.lastTickFrameBytes = lastTickFrameBytes_.load(std::memory_order_relaxed);
  f.frameBytes = frameBytes_.load(std::memory_order_relaxed);
  f.missedFirings = missedFirings_.load(std::memory_order_relaxed);
  f.missedInRow = missedInRow_.load(std::memory_order_relaxed);
  // A tick may end on another thread after at was read, which would make the difference negative;
  // it then counts as 0.
  f.sinceLastTickNanos = std::max<int64_t>(0, at - lastTickEnded_.load(std::memory_order_relaxed));
  f.failedWrites = events_[kFailedWrite].load(std::memory_order_relaxed);
  f.inputDroppedMessages = inputDroppedMessages_.load(std::memory_order_relaxed);
  f.inputDroppedBytes = inputDroppedBytes_.load(std::memory_order_relaxed);
  f.closedOverInputBudget = closedOverInputBudget_.load(std::memory_order_relaxed);
  f.closedOverArrivingBudget = closedOverArrivingBudget_.load(std::memory_order_relaxed);
  f.logins = events_[kLogin].load(std::memory_order_relaxed);
  f.loginRefusals = events_[kLoginRefusal].load(std::memory_order_relaxed);
  f.registrations = events_[kRegistration].load(std::memory_order_relaxed);
  f.registrationRefusals = events_[kRegistrationRefusal].load(std::memory_order_relaxed);
  std::array<uint64_t, kEvents> minute{};
  {
    const int64_t second = secondOf(at);
    MutexLock lock(eventsMu_);
    for (const EventSlot& slot : eventSlots_) {
      if (!inLastMinute(slot.second, second)) continue;
      for (size_t i = 0; i < kEvents; ++i) minute[i] += slot.counts[i];
    }
  }
  // Filled by position, so the order here must follow the order of the fields in lastMinute.
  f.lastMinute = {minute[kFailedWrite],         minute[kLogin],
                  minute[kLoginRefusal],        minute[kRegistration],
                  minute[kRegistrationRefusal], minute[kConnectionRefusal]};
  const double qs[] = {0.5, 0.99};
  auto ticks = recentTicks_.percentiles(qs);
  auto store = recentStore_.percentiles(qs);
  f.tickP50 = ticks[0];
  f.tickP99 = ticks[1];
  f.storeP50 = store[0];
  f.storeP99 = store[1];
  f.tickDurations = tickHistogram_.read();
  f.storeDurations = storeHistogram_.read();
  // The source is copied under the lock and called outside it, so a slow one does not hold up
  // watchSaves(). With no source set, the save figures keep their defaults.
  std::function<db::SaveHealth()> saves;
  {
    MutexLock lock(savesMu_);
    saves = saves_;
  }
  if (saves) {
    const db::SaveHealth health = saves();
    f.keptSaves = health.kept;
    f.savesFailing = health.failing;
    f.savesFailingNanos = health.failingFor.count();
    f.saveError = health.lastError.message();
  }
  const bool savesLand =
      !f.savesFailing || f.savesFailingNanos <= std::chrono::nanoseconds(kUnhealthyAfterFailingSaves).count();
  // The limits differ at the edge: exactly kUnhealthyAfterMissed misses in a row is already
  // unhealthy, while a wait of exactly kUnhealthyAfterPeriods periods is still healthy.
  f.healthy = f.missedInRow < kUnhealthyAfterMissed &&
              f.sinceLastTickNanos <= kUnhealthyAfterPeriods * tickPeriodNanos_ && savesLand;
  for (size_t i = 0; i < kRefusals; ++i)
    f.connectionsRefused[i] = refused_[i].load(std::memory_order_relaxed);
  return f;
}

// The caller shares ownership, so its list stays valid after tickDone() swaps in the next one.
std::shared_ptr<const std::string> Metrics::playerList() const {
  MutexLock lock(playersMu_);
  return playerList_;
}

}  // namespace fernwick
