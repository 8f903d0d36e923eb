// Fuzz target: a client's frame payload through the bounded decode, against
// the full decode. For any bytes the two succeed or fail together, with the
// same error; on success the bounded one keeps the first actions of the full
// one, counts them all, sees a DISCONNECT wherever it stands, and gives every
// other field the same value.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "actions/actions.pb.h"
#include "server/limits.h"
#include "server/wire/codec.h"

namespace {

using actions::Action;
using google::protobuf::util::MessageDifferencer;

// A batch decoded before each input: the session reuses one for every
// frame, so nothing of an earlier frame may show in a later one.
std::string leftOver() {
  actions::ActionBatch batch;
  batch.set_player_id(99);
  batch.set_last_seen_message_timestamp(5);
  for (int i = 0; i < 150; ++i) batch.add_actions()->set_chat_message("left over");
  batch.add_actions()->set_type(Action::DISCONNECT);
  return batch.SerializeAsString();
}

void checkAgainstFullDecode(std::string_view bytes, size_t keep) {
  actions::ActionBatch full;
  const fernwick::Status expected = fernwick::decodeActionBatch(bytes, full);

  static const std::string before = leftOver();
  fernwick::BoundedBatch bounded;
  FUZZ_CHECK(fernwick::decodeActionBatch(before, keep, bounded).ok(), "the left-over batch decodes");
  const fernwick::Status got = fernwick::decodeActionBatch(bytes, keep, bounded);

  FUZZ_CHECK(got.ok() == expected.ok(), "the bounded decode succeeds exactly when the full one does");
  if (!got.ok()) {
    FUZZ_CHECK(got.code() == expected.code() && got.message() == expected.message(),
               "a failed bounded decode has the full decode's error");
    FUZZ_CHECK(bounded.batch.ByteSizeLong() == 0 && bounded.actionCount == 0 && !bounded.disconnect,
               "a failed decode leaves nothing behind");
    return;
  }
  const auto n = static_cast<size_t>(full.actions_size());
  FUZZ_CHECK(bounded.actionCount == n, "every action is counted");
  FUZZ_CHECK(static_cast<size_t>(bounded.batch.actions_size()) == std::min(keep, n),
             "the first actions are kept, no more");
  for (int i = 0; i < bounded.batch.actions_size(); ++i) {
    FUZZ_CHECK(MessageDifferencer::Equals(bounded.batch.actions(i), full.actions(i)),
               "a kept action is the full decode's");
  }
  const bool anyDisconnect = std::any_of(full.actions().begin(), full.actions().end(),
                                         [](const Action& a) { return a.type() == Action::DISCONNECT; });
  FUZZ_CHECK(bounded.disconnect == anyDisconnect, "a DISCONNECT is seen wherever it stands");
  FUZZ_CHECK(bounded.batch.player_id() == full.player_id(), "player_id as the full decode gives it");
  FUZZ_CHECK(bounded.batch.last_seen_message_timestamp() == full.last_seen_message_timestamp(),
             "the read-mark as the full decode gives it");
  FUZZ_CHECK(bounded.batch.tick() == full.tick(), "tick as the full decode gives it");
  FUZZ_CHECK(bounded.batch.protocol_version() == full.protocol_version(),
             "protocol_version as the full decode gives it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // As the read loop decodes, and as the handshake does.
  for (size_t keep : {fernwick::kMaxQueuedActionsPerTick, size_t{1}}) checkAgainstFullDecode(bytes, keep);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fernwick::installProtobufLogHandler();
  return 0;
}
