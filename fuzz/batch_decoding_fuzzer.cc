// Fuzz target: a client's frame payload decoded as an ActionBatch. Any bytes
// must decode or fail cleanly; what decodes must encode again and decode to
// the same batch; and the server's own UTF-8 test must agree with the decoder's.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "actions/actions.pb.h"
#include "fuzz/check.h"
#include "protocol/wire.h"
#include "server/wire/codec.h"

namespace {

using fernwick::StatusCode;
using google::protobuf::util::MessageDifferencer;

// An Action holding text as its chat_message, built by hand so that the
// library's decoder, not its encoder, is the one to judge the text.
std::string actionWithChat(std::string_view text) {
  std::string out;
  fernwick::appendLengthDelimited(out, actions::Action::kChatMessageFieldNumber, text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fernwick::installProtobufLogHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The session reuses one batch for every frame: a decode must start from
  // nothing, and a failed one must leave nothing behind.
  actions::ActionBatch batch;
  batch.set_player_id(99);
  batch.add_actions()->set_chat_message("left over");
  fernwick::Status decoded = fernwick::decodeActionBatch(bytes, batch);

  if (!decoded.ok()) {
    FUZZ_CHECK(decoded.is(StatusCode::kMalformed) || decoded.is(StatusCode::kInvalidUtf8),
               "a failed decode has one of the two decode codes");
    FUZZ_CHECK(!decoded.message().empty(), "a failed decode has a text for the log line");
    FUZZ_CHECK(batch.ByteSizeLong() == 0, "a failed decode leaves an empty batch");
  } else {
    actions::ActionBatch fresh;
    FUZZ_CHECK(fresh.ParseFromArray(data, static_cast<int>(size)), "the library accepts what decodes");
    FUZZ_CHECK(MessageDifferencer::Equals(batch, fresh), "a reused batch decodes like a fresh one");

    auto encoded = fernwick::encodeMessage(batch);
    FUZZ_CHECK(encoded.ok(), "every string the decoder accepted, the encoder accepts");
    actions::ActionBatch again;
    FUZZ_CHECK(fernwick::decodeActionBatch(*encoded, again).ok(), "an encoded batch decodes");
    FUZZ_CHECK(MessageDifferencer::Equals(batch, again), "encode then decode gives the same batch");
    auto reencoded = fernwick::encodeMessage(again);
    FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded, "encoding is stable");
  }

  // The same bytes as a chat text: the library's decoder and the server's
  // encoder must draw the UTF-8 line in the same place, or a text could be
  // accepted from one client and then fail every snapshot that carries it.
  actions::Action action;
  bool libraryAccepts = action.ParseFromString(actionWithChat(bytes));
  FUZZ_CHECK(libraryAccepts == fernwick::isValidUtf8(bytes), "isValidUtf8 agrees with the decoder");
  return 0;
}
