// Waiting on a client::Client, the client library, in end-to-end tests:
// snapshots polled until one shows what the test expects, the end of the
// connection, and an Inbox that collects what a receiver thread delivers.
// The polling helpers run on the one thread that reads the Client; an
// Inbox's handlers run on the receiver, its other methods on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "testing/waiting.h"

namespace fernwick::test {

using SnapshotPredicate = std::function<bool(const client::Snapshot&)>;

// Polls until a snapshot satisfies pred; every chat line seen on the way,
// that snapshot's included, is appended to chat when given. None, and the
// test failed, when the connection ends first or timeout passes.
std::optional<client::Snapshot> pollUntil(client::Client& c, const SnapshotPredicate& pred,
                                          std::vector<client::ChatLine>* chat = nullptr,
                                          Millis timeout = kPatience);
// The next snapshot; none, and the test failed, when none came.
std::optional<client::Snapshot> nextSnapshot(client::Client& c, Millis timeout = kPatience);
// Reads and passes over snapshots until the connection ends: how it ended,
// or none on timeout.
std::optional<client::Ending> waitForEnd(client::Client& c, Millis timeout = kPatience);

bool showsAt(const client::Snapshot& s, int32_t id, int32_t x, int32_t y);
bool anyShows(const std::vector<client::Snapshot>& snaps, int32_t id, int32_t x, int32_t y);
std::vector<std::string> chatContents(const std::vector<client::ChatLine>& lines);
inline std::vector<std::string> chatContents(const client::Snapshot& s) { return chatContents(s.chat); }

// What a receiver thread delivers (startReceiving), for the test's thread to
// wait on. It must outlive the Client it is given to.
class Inbox {
 public:
  client::Client::SnapshotHandler onSnapshot() EXCLUDES(mu_);
  client::Client::EndHandler onEnd() EXCLUDES(mu_);
  // Waits until pred holds for the snapshots so far, up to timeout.
  bool waitFor(const std::function<bool(const std::vector<client::Snapshot>&)>& pred,
               Millis timeout = kPatience) EXCLUDES(mu_);
  std::optional<client::Ending> waitForEnd(Millis timeout = kPatience) EXCLUDES(mu_);
  std::vector<client::Snapshot> snapshots() EXCLUDES(mu_);
  std::vector<client::ChatLine> chat() EXCLUDES(mu_);
  int ends() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar changed_;
  std::vector<client::Snapshot> snapshots_ GUARDED_BY(mu_);
  std::vector<client::ChatLine> chat_ GUARDED_BY(mu_);
  std::optional<client::Ending> ending_ GUARDED_BY(mu_);
  int ends_ GUARDED_BY(mu_) = 0;
};

}  // namespace fernwick::test
