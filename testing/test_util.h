// Helpers shared by the server's unit tests: hex texts, frames, messages and
// a captured line writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/actions.pb.h"
#include "common/log.h"

namespace fernwick::test {

// "08 07 12" -> the bytes 0x08 0x07 0x12. Spaces are ignored.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) {
      ADD_FAILURE() << "bad hex digit in " << hex;
      return out;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
  return out;
}

// The bytes as upper-case hex pairs separated by spaces ("08 07 12").
inline std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// n bytes of a pattern that shows any shift, loss or reordering.
inline std::string patternBytes(size_t n, unsigned seed = 0) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  }
  return out;
}

inline std::string frameOf(std::string_view payload) {
  auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

// A LineWriter whose lines are kept in memory.
class CapturedLog {
 public:
  explicit CapturedLog(bool dated = true)
      : writer_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
            },
            dated) {}

  LineWriter& writer() { return writer_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LineWriter writer_;  // last: its sink uses the members above
};

// The welcome of player 7, "ann", at (3, 4): client authors check their
// decoders against its bytes.
inline actions::ServerMessage exampleWelcome() {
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

// Actions as a client sends them.
inline actions::Action moveAction(int32_t x, int32_t y) {
  actions::Action a;
  a.set_type(actions::Action::MOVE);
  a.set_x(x);
  a.set_y(y);
  return a;
}

inline actions::Action chatAction(const std::string& text) {
  actions::Action a;
  a.set_type(actions::Action::CHAT);
  a.set_chat_message(text);
  return a;
}

}  // namespace fernwick::test
