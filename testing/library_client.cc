/*
 * Offers two ways to follow a client::Client. The free functions poll nextSnapshot() in short
 * steps on the calling thread, while Inbox hands out handlers that store what they receive under
 * mu_ and wake whoever waits. pollUntil() fails the test when it gives up; waitForEnd() and the
 * Inbox waits only return a result for the caller to check.
 */
#include "testing/library_client.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fernwick::test {

using client::ChatLine;
using client::Snapshot;
using Clock = std::chrono::steady_clock;

namespace {
// Short polls, so that a deadline is kept to within a tenth of a second.
constexpr Millis kPollStep{100};
}  // namespace

std::optional<Snapshot> pollUntil(client::Client& c, const SnapshotPredicate& pred,
                                  std::vector<ChatLine>* chat, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto snap = c.nextSnapshot(kPollStep);
    if (!snap.ok()) {
      // A step without a snapshot is normal; any other error is taken as the end of the
      // connection.
      if (snap.code() == StatusCode::kTimedOut) continue;
      ADD_FAILURE() << "the connection ended: " << snap.message();
      return std::nullopt;
    }
    // Must come before the return below, which moves the snapshot out, and before pred, so that
    // chat from rejected snapshots is kept too.
    if (chat) chat->insert(chat->end(), snap->chat.begin(), snap->chat.end());
    if (pred(*snap)) return std::move(snap).value();
  }
  ADD_FAILURE() << "no such snapshot within " << timeout.count() << " ms";
  return std::nullopt;
}

std::optional<Snapshot> nextSnapshot(client::Client& c, Millis timeout) {
  return pollUntil(
      c, [](const Snapshot&) { return true; }, nullptr, timeout);
}

std::optional<client::Ending> waitForEnd(client::Client& c, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto snap = c.nextSnapshot(kPollStep);
    // Good snapshots are dropped here together with their chat, so collect anything still needed
    // before calling this.
    if (!snap.ok() && snap.code() != StatusCode::kTimedOut) return c.ending();
  }
  return std::nullopt;
}

bool showsAt(const Snapshot& s, int32_t id, int32_t x, int32_t y) {
  // A player missing from the snapshot counts as not being there, not as an error.
  const client::Player* p = s.find(id);
  return p && p->x == x && p->y == y;
}

bool anyShows(const std::vector<Snapshot>& snaps, int32_t id, int32_t x, int32_t y) {
  return std::any_of(snaps.begin(), snaps.end(), [&](const Snapshot& s) { return showsAt(s, id, x, y); });
}

std::vector<std::string> chatContents(const std::vector<ChatLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.content);
  return out;
}

client::Client::SnapshotHandler Inbox::onSnapshot() {
  return [this](const Snapshot& s) {
    MutexLock lock(mu_);
    snapshots_.push_back(s);
    chat_.insert(chat_.end(), s.chat.begin(), s.chat.end());
    changed_.notifyAll();
  };
}

client::Client::EndHandler Inbox::onEnd() {
  return [this](const client::Ending& e) {
    MutexLock lock(mu_);
    // Counts every call, so a test can tell one ending from several; ending_ keeps just the
    // latest.
    ++ends_;
    ending_ = e;
    changed_.notifyAll();
  };
}

bool Inbox::waitFor(const std::function<bool(const std::vector<Snapshot>&)>& pred, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  // pred runs with mu_ held, so it must not call the Inbox's own methods, which lock it again.
  while (!pred(snapshots_)) {
    // A snapshot may arrive just as the wait times out, so pred gets one last look.
    if (!changed_.waitUntil(lock, deadline)) return pred(snapshots_);
  }
  return true;
}

std::optional<client::Ending> Inbox::waitForEnd(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  while (!ending_) {
    // After a timeout ending_ is normally still empty, and the caller gets none.
    if (!changed_.waitUntil(lock, deadline)) break;
  }
  return ending_;
}

std::vector<Snapshot> Inbox::snapshots() {
  MutexLock lock(mu_);
  // A copy, which the test can examine without the lock while the receiver goes on adding.
  return snapshots_;
}

std::vector<ChatLine> Inbox::chat() {
  MutexLock lock(mu_);
  return chat_;
}

int Inbox::ends() {
  MutexLock lock(mu_);
  return ends_;
}

}  // namespace fernwick::test
