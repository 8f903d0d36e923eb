// What tests send and compare against, made by hand: the client's actions and
// batches, frames and the example welcome (hex texts and byte patterns are in
// bytes.h). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.pb.h"
#include "testing/bytes.h"

namespace fernwick::test {

// The welcome of player 7, "ann", at (3, 4): client authors check their
// decoders against its bytes.
actions::ServerMessage exampleWelcome();

// Messages as a client sends them.
namespace build {

actions::Action move(int32_t x, int32_t y);
actions::Action chat(std::string text);
actions::Action disconnect();
actions::Action ofType(int type);
actions::Action login(std::string username, std::string password);
actions::Action registration(std::string username, std::string password);

// A first frame: one LOGIN or REGISTER, with the protocol version.
actions::ActionBatch auth(const actions::Action& first, int32_t protocolVersion = 1);
actions::ActionBatch batch(int32_t playerID, std::vector<actions::Action> actions, int64_t lastSeen = 0);

// The frame for payload: four big-endian length bytes, then payload.
std::string frame(std::string_view payload);
std::string frame(const actions::ActionBatch& batch);

}  // namespace build
}  // namespace fernwick::test
