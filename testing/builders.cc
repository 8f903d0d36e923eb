/*
 * Fills protobuf messages field by field and turns them into length-prefixed frames. The action
 * builders make single actions, auth() and batch() wrap them in an ActionBatch, and frame() gives
 * the bytes for the wire. None of the builders checks its values.
 */
#include "testing/builders.h"

#include <gtest/gtest.h>

#include <utility>

#include "protocol/frame.h"

namespace fernwick::test {

using actions::Action;
using actions::ActionBatch;

actions::ServerMessage exampleWelcome() {
  actions::ServerMessage m;
  m.set_player_id(7);
  actions::PlayerState* p = m.add_players();
  p->set_player_id(7);
  p->set_x(3);
  p->set_y(4);
  p->set_username("ann");
  m.set_auth_success(true);
  m.set_protocol_version(1);
  return m;
}

namespace build {

Action move(int32_t x, int32_t y) {
  Action a;
  a.set_type(Action::MOVE);
  a.set_x(x);
  a.set_y(y);
  return a;
}

Action chat(std::string text) {
  Action a;
  a.set_type(Action::CHAT);
  a.set_chat_message(std::move(text));
  return a;
}

Action disconnect() { return ofType(Action::DISCONNECT); }

// Takes a plain int and casts it unchecked, so a test can also pass a number that ActionType does
// not name.
Action ofType(int type) {
  Action a;
  a.set_type(static_cast<Action::ActionType>(type));
  return a;
}

Action login(std::string username, std::string password) {
  Action a = ofType(Action::LOGIN);
  a.set_username(std::move(username));
  a.set_password(std::move(password));
  return a;
}

Action registration(std::string username, std::string password) {
  Action a = login(std::move(username), std::move(password));
  // login() has set LOGIN along with both texts; only the type is replaced.
  a.set_type(Action::REGISTER);
  return a;
}

// Unlike batch(), leaves the player id unset.
ActionBatch auth(const Action& first, int32_t protocolVersion) {
  ActionBatch b;
  *b.add_actions() = first;
  b.set_protocol_version(protocolVersion);
  return b;
}

ActionBatch batch(int32_t playerID, std::vector<Action> actions, int64_t lastSeen) {
  ActionBatch b;
  b.set_player_id(playerID);
  for (auto& a : actions) *b.add_actions() = std::move(a);
  b.set_protocol_version(1);
  b.set_last_seen_message_timestamp(lastSeen);
  return b;
}

// The payload goes in as it is and need not parse as a batch: "hi" becomes 00 00 00 02 68 69.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  appendFrameLength(out, payload.size());
  out.append(payload);
  return out;
}

std::string frame(const ActionBatch& batch) {
  std::string out;
  appendFrame(out, batch);
  return out;
}

}  // namespace build
}  // namespace fernwick::test
