// Fuzz target: a client's frame payload through the bounded decode, against
// the full decode. For any bytes the two succeed or fail together, with the
// same error; on success the bounded one keeps the first actions of the full
// one, counts them all, sees a DISCONNECT wherever it stands, and gives every
// other field the same value. A failure blames UTF-8 exactly when the
// library's parse of the same bytes did.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "actions/actions.pb.h"
#include "fuzz/check.h"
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

// Whether the library logged a complaint about UTF-8 since this was last
// cleared. The decoders never look at what the library logs; here it is the
// library's own account of why a parse failed, for the errors to match.
bool libraryBlamedUtf8 = false;

void noteLibraryLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  if (message.find("UTF-8") != std::string::npos) libraryBlamedUtf8 = true;
}

void checkAgainstFullDecode(std::string_view bytes, size_t keep) {
  actions::ActionBatch full;
  const fernwick::Status expected = fernwick::decodeActionBatch(bytes, full);

  actions::ActionBatch library;
  libraryBlamedUtf8 = false;
  const bool libraryParses = library.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  FUZZ_CHECK(expected.ok() == libraryParses, "the full decode succeeds exactly when the library parses");
  if (!libraryParses) {
    FUZZ_CHECK(expected.is(libraryBlamedUtf8 ? fernwick::StatusCode::kInvalidUtf8
                                             : fernwick::StatusCode::kMalformed),
               "a failed decode blames UTF-8 exactly when the library did");
  }

  static const std::string kBefore = leftOver();
  fernwick::BoundedBatch bounded;
  FUZZ_CHECK(fernwick::decodeActionBatch(kBefore, keep, bounded).ok(), "the left-over batch decodes");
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
  const bool anyDisconnect = std::any_of(full.actions().begin(), full.actions().end(),
                                         [](const Action& a) { return a.type() == Action::DISCONNECT; });
  FUZZ_CHECK(bounded.disconnect == anyDisconnect, "a DISCONNECT is seen wherever it stands");
  // Every field, those added to the schema later included, as the full
  // decode gives it, with the first actions only; the batch's own unknown
  // fields are skipped (an action keeps its own).
  if (n > keep) full.mutable_actions()->DeleteSubrange(static_cast<int>(keep), static_cast<int>(n - keep));
  full.GetReflection()->MutableUnknownFields(&full)->Clear();
  FUZZ_CHECK(MessageDifferencer::Equals(bounded.batch, full),
             "the bounded batch is the full one, cut to its first actions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // As the read loop decodes, and as the handshake does.
  for (size_t keep : {fernwick::kMaxQueuedActionsPerTick, size_t{1}}) checkAgainstFullDecode(bytes, keep);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(&noteLibraryLog);
  return 0;
}
