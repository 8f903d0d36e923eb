/*
 * Reads a session's messages in two steps, begin and then payload, and holds them to a token
 * bucket of input bytes. begin takes the length from either framing, and judge then charges the
 * message to the bucket or marks it dropped. payload returns the bytes of an admitted message; for
 * a dropped one it discards them, with allow setting the pace and ending the session once the
 * overrun has lasted too long. Without limitInput there is no budget and nothing is dropped.
 */
#include "server/wire/message_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace fernwick {

InputBudget::InputBudget(size_t perSecond, size_t burst, Clock::time_point now)
    : perSecond_(perSecond), burst_(burst), tokens_(static_cast<double>(burst)), at_(now) {}

void InputBudget::refill(Clock::time_point now) {
  // A time at or before the last refill adds nothing and leaves at_ alone, so no interval is
  // credited twice.
  if (now <= at_) return;
  const double seconds = std::chrono::duration<double>(now - at_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * static_cast<double>(perSecond_));
  at_ = now;
}

size_t InputBudget::available(Clock::time_point now) {
  refill(now);
  // Only whole bytes are reported; the fraction stays in tokens_ and counts towards the next
  // refill.
  return static_cast<size_t>(tokens_);
}

bool InputBudget::admit(size_t cost, Clock::time_point now) {
  // With a burst of 4000, a cost of 10000 needs 4000 held and leaves 0. A refusal takes nothing.
  if (available(now) < std::min(cost, burst_)) return false;
  tokens_ = std::max(0.0, tokens_ - static_cast<double>(cost));
  return true;
}

void InputBudget::spend(size_t n) { tokens_ = std::max(0.0, tokens_ - static_cast<double>(n)); }

InputBudget::Clock::time_point InputBudget::readyAt(size_t n, Clock::time_point now) {
  refill(now);
  const double want = static_cast<double>(std::min(n, burst_));
  if (tokens_ >= want) return now;
  // With 3000 held, 3500 wanted and 1000 a second, this is 0.5 s.
  const double seconds = (want - tokens_) / static_cast<double>(perSecond_);
  return now + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

void MessageReader::limitInput(std::chrono::nanoseconds frameDeadline, InputBudget budget,
                               std::chrono::nanoseconds overFor) {
  frameDeadline_ = frameDeadline;
  budget_ = budget;
  overFor_ = overFor;
  // The WebSocket reader starts the deadline itself, frame by frame, so begin does so only for the
  // other framing.
  ws_.setFrameDeadline(frameDeadline);
}

Status MessageReader::begin(uint32_t maxLength) {
  dropped_ = false;
  if (framing_ == Framing::kWebSocket) {
    if (auto begun = ws_.begin(maxLength); !begun.ok()) return begun;
    // Fits 32 bits, as ws_.begin refuses a length above maxLength.
    length_ = static_cast<uint32_t>(ws_.firstLength());
  } else {
    if (frameDeadline_.count() > 0) {
      if (auto started = buffered_.startFrame(frameDeadline_); !started.ok()) return started;
    }
    auto length = readLength(buffered_, maxLength);
    if (!length.ok()) return length.status();
    length_ = *length;
  }
  judge();
  return {};
}

void MessageReader::judge() {
  if (!budget_) return;
  const auto now = InputBudget::Clock::now();
  // Widened first, so that adding the header size cannot wrap a 32-bit length.
  if (budget_->admit(size_t{length_} + kFrameHeaderSize, now)) {
    pastSince_.reset();
    return;
  }
  dropped_ = true;
  // Keeps the time of the first drop in a row; one admitted message clears it.
  if (!pastSince_) pastSince_ = now;
}

Result<size_t> MessageReader::allow(size_t want) {
  // Sleeps in short steps, so that a close, the frame's deadline or the time
  // allowed past the budget ends the wait soon after it comes.
  constexpr auto kStep = std::chrono::milliseconds(50);
  Connection& conn = buffered_.connection();
  for (;;) {
    const auto now = InputBudget::Clock::now();
    if (conn.isClosed()) return Status::error(StatusCode::kClosed, std::string(kClosedConnection));
    if (now >= conn.readDeadline()) return Status::error(StatusCode::kTimedOut, std::string(kReadTimedOut));
    if (pastSince_ && now - *pastSince_ >= overFor_) {
      return Status::error(
          StatusCode::kResourceExhausted,
          fmt::format("it sent more than its input budget of {} KiB/s (burst {} KiB) for {}s",
                      budget_->perSecond() / 1024, budget_->burst() / 1024,
                      std::chrono::duration_cast<std::chrono::seconds>(overFor_).count()));
    }
    // A few KiB at a time, not a byte whenever one is due.
    const size_t need = std::min<size_t>(want, kReaderBufferSize);
    // Waits for need only, but hands out up to want when more is held.
    if (size_t got = budget_->available(now); got >= need) {
      const size_t take = std::min(got, want);
      budget_->spend(take);
      return take;
    }
    auto until = std::min({budget_->readyAt(need, now), now + kStep, conn.readDeadline()});
    std::this_thread::sleep_until(until);
  }
}

Result<std::string> MessageReader::payload() {
  Result<std::string> read = std::string();
  if (dropped_) {
    // Its header is paid for too, or a flood of empty frames would be free.
    Status skipped = allow(kFrameHeaderSize).status();
    if (skipped.ok()) {
      skipped =
          framing_ == Framing::kWebSocket ? ws_.skipPayload(*this) : skipArriving(buffered_, length_, *this);
    }
    if (!skipped.ok()) read = skipped;
  } else {
    read = framing_ == Framing::kWebSocket ? ws_.payload() : readPayload(buffered_, length_);
    // Fragments past the first are paid for as they came.
    if (read.ok() && budget_ && read->size() > length_) budget_->spend(read->size() - length_);
  }
  if (frameDeadline_.count() > 0 && read.ok()) buffered_.connection().clearReadDeadline();
  return read;
}

}  // namespace fernwick
