// Fuzz target: the tick's snapshot frames, built once per tick from shared
// parts (tick.h), against the library's own encoding of the same message.
// The input sets up a handful of players and chat lines; every client's frame
// must be the frame of a plain ServerMessage with those fields, and a text
// that is not valid UTF-8 must never reach a frame.
//
// Input, read front to back (missing bytes read as zero):
//   1 byte  players (1 + n % 6)     8 bytes  the tick's wall clock
//   8 bytes the chat log's clock, where it starts
//   per player:  1 byte flags, 8 bytes id, 8 bytes x, 8 bytes y,
//                1 byte name length (% 24), the name
//   1 byte  chat lines (n % 12)
//   per line:    1 byte speaker (0: System, k: player k), 2 bytes clock step
//                (signed: a clock that stands or steps back), 1 byte length
//                (% 40), the text
//   per player:  1 byte how its read-mark is set (% 4: new client, seen up to
//                a line, just before it, any mark), 1 byte which line (when
//                there are lines), 8 bytes of mark for the last way
// Flag bit 0 keeps a name's bytes raw (else letters), bit 1 keeps the id's
// full 64 bits (else a small id), bit 2 the positions' (else small ones).
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.pb.h"
#include "common/log.h"
#include "fuzz/check.h"
#include "protocol/constants.h"
#include "protocol/frame.h"
#include "server/game/chat_log.h"
#include "server/game/registry.h"
#include "server/game/tick.h"
#include "server/net/flusher.h"
#include "server/wire/codec.h"

namespace {

using namespace fernwick;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  int16_t i16() { return static_cast<int16_t>((byte() << 8) | byte()); }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct PlayerInput {
  int64_t id;
  int64_t x;
  int64_t y;
  std::string name;
};

struct LineInput {
  bool system;
  int32_t playerID;  // as a line carries it: the id's low 32 bits
  std::string username;
  std::string text;
};

// What a frame needs from the rest of the server but never uses: the store,
// the limiters and the flusher of the one context every input shares.
struct Shared {
  Shared() : log([](std::string_view) {}, true), out([](std::string_view) {}, false) {}
  LineWriter log;
  LineWriter out;
  Flusher flusher;
  FlushingSender sender{flusher};
};

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

bool textsValid(const LineInput& line) { return isValidUtf8(line.username) && isValidUtf8(line.text); }

int32_t low32(int64_t v) { return static_cast<int32_t>(v); }

actions::PlayerState stateOf(const PlayerInput& p) {
  actions::PlayerState state;
  state.set_player_id(low32(p.id));
  state.set_x(low32(p.x));
  state.set_y(low32(p.y));
  state.set_username(p.name);
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  installProtobufLogHandler();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* shared = new Shared;  // never destroyed: the flusher's thread runs to the end
  Input in(data, size);

  size_t playerCount = 1 + in.byte() % 6;
  const int64_t tickClock = static_cast<int64_t>(in.u64());
  // Far from the ends of int64: the stamps' own overflow is not this target's.
  int64_t chatClock = static_cast<int64_t>(in.u64() >> 2);

  std::vector<PlayerInput> players;
  std::set<int64_t> ids;
  for (size_t i = 0; i < playerCount; ++i) {
    uint8_t flags = in.byte();
    uint64_t id = in.u64(), x = in.u64(), y = in.u64();
    std::string name = in.bytes(in.byte() % 24);
    if (!(flags & 1)) {
      for (char& c : name) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    }
    PlayerInput p{(flags & 2) ? static_cast<int64_t>(id) : static_cast<int64_t>(1 + id % 1000),
                  (flags & 4) ? static_cast<int64_t>(x) : static_cast<int64_t>(x % 2001) - 1000,
                  (flags & 4) ? static_cast<int64_t>(y) : static_cast<int64_t>(y % 2001) - 1000,
                  std::move(name)};
    if (ids.insert(p.id).second) players.push_back(std::move(p));
  }

  std::vector<LineInput> lines;
  std::vector<int64_t> chatClocks;
  size_t lineCount = in.byte() % 12;
  for (size_t i = 0; i < lineCount; ++i) {
    size_t speaker = in.byte() % (players.size() + 1);
    chatClock += in.i16();
    chatClocks.push_back(chatClock);
    std::string text = in.bytes(in.byte() % 40);
    if (speaker) {
      const PlayerInput& p = players[speaker - 1];
      lines.push_back({false, low32(p.id), p.name, std::move(text)});
    } else {
      lines.push_back({true, 0, "System", std::move(text)});
    }
  }

  Registry registry(shared->log);
  size_t nextClock = 0;
  ChatLog chat([&] {
    if (chatClocks.empty()) return int64_t{0};
    return chatClocks[std::min(nextClock++, chatClocks.size() - 1)];
  });
  Metrics metrics(monotonicNowNanos, kTickPeriod);
  Tick tick(
      TickWorld{shared->log, shared->out, registry, chat, metrics}, shared->sender, [&] { return tickClock; },
      1);

  // No socket: making frames never touches a connection.
  std::vector<std::shared_ptr<Player>> records;
  for (const auto& p : players) {
    records.push_back(registry.admitPlayer(p.id, p.name, p.x, p.y, nullptr).player);
  }
  for (const auto& line : lines) {
    if (!line.system) {
      chat.addChatMessage(line.playerID, line.username, line.text);
    } else {
      chat.addSystemMessage(line.text);
    }
  }
  std::vector<int64_t> stamps = chat.read([](const ChatHistory& history) {
    std::vector<int64_t> out;
    for (const auto& line : history) out.push_back(line->message.timestamp());
    return out;
  });
  FUZZ_CHECK(stamps.size() == lines.size(), "every posted line is in the log");
  for (size_t i = 1; i < stamps.size(); ++i) FUZZ_CHECK(stamps[i - 1] < stamps[i], "stamps increase");

  std::vector<int64_t> marks;
  for (auto& record : records) {
    uint8_t how = in.byte() % 4;
    size_t which = stamps.empty() ? 0 : in.byte() % stamps.size();
    int64_t mark = 0;                                       // a new client
    if (how == 1 && !stamps.empty()) mark = stamps[which];  // has seen up to that line
    if (how == 2 && !stamps.empty()) mark = stamps[which] - 1;
    if (how == 3) mark = static_cast<int64_t>(in.u64() >> 1);  // any mark a client may report
    if (mark < 0) mark = 0;
    marks.push_back(mark);
    MutexLock lock(record->mutex());
    record->LastSeenMsgTimestamp = mark;
  }

  bool namesValid = true;
  for (const auto& p : players) namesValid = namesValid && isValidUtf8(p.name);
  bool linesValid = true;
  for (const auto& line : lines) linesValid = linesValid && textsValid(line);

  Registry::Snapshot snap = registry.snapshotRegistry();
  TickFrames frames = tick.prepareFrames(snap);
  for (size_t c = 0; c < records.size(); ++c) {
    // A client that has seen up to a line is owed exactly the lines after it.
    bool owedValid = linesValid;
    if (marks[c] != 0) {
      owedValid = true;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (stamps[i] > marks[c]) owedValid = owedValid && textsValid(lines[i]);
      }
    }
    auto made = frames.frameFor(*records[c], chat);
    if (!made.frame.ok()) {
      FUZZ_CHECK(made.frame.status().is(StatusCode::kInvalidUtf8), "a frame is refused only for a text");
      FUZZ_CHECK(!(namesValid && owedValid), "a frame of valid texts is never refused");
      continue;
    }
    const std::string& frame = **made.frame;
    FUZZ_CHECK(frame.size() >= kFrameHeaderSize, "a frame has its length");
    std::string_view payload = std::string_view(frame).substr(kFrameHeaderSize);
    FUZZ_CHECK(readFrameLength(reinterpret_cast<const unsigned char*>(frame.data())) == payload.size(),
               "the length is the payload's");

    // The library's parse rejects invalid UTF-8 anywhere in the frame.
    actions::ServerMessage got;
    FUZZ_CHECK(got.ParseFromArray(payload.data(), static_cast<int>(payload.size())),
               "a frame is a ServerMessage with valid texts");

    // The same message built field by field from the input: the players in
    // the frame's order (the tick's is its own), each once.
    actions::ServerMessage want;
    want.set_current_tick(tickClock / kNanosPerTick);
    std::vector<bool> used(players.size());
    for (const auto& state : got.players()) {
      size_t k = 0;
      while (k < players.size() &&
             (used[k] || !google::protobuf::util::MessageDifferencer::Equals(stateOf(players[k]), state))) {
        ++k;
      }
      FUZZ_CHECK(k < players.size(), "every player in a frame is one online, once");
      used[k] = true;
      *want.add_players() = stateOf(players[k]);
    }
    if (namesValid) FUZZ_CHECK(got.players_size() == static_cast<int>(players.size()), "everyone is listed");

    // Chat: oldest first, a run of the log. A client that has seen up to a
    // line gets exactly the lines after it; a new one, the newest few.
    size_t first = stamps.size();
    if (got.chat_messages_size() > 0) {
      int64_t stamp = got.chat_messages(0).timestamp();
      for (first = 0; first < stamps.size() && stamps[first] != stamp; ++first) {
      }
      FUZZ_CHECK(first < stamps.size(), "a frame's chat line is one of the log");
    }
    size_t count = static_cast<size_t>(got.chat_messages_size());
    FUZZ_CHECK(first + count == stamps.size() || count == 0, "the run ends with the newest line");
    if (marks[c] != 0) {
      size_t unseen = 0;
      for (int64_t s : stamps) unseen += s > marks[c];
      FUZZ_CHECK(count == unseen, "a client gets exactly the lines after its mark");
    }
    for (size_t i = 0; i < count; ++i) {
      const LineInput& line = lines[first + i];
      actions::ChatMessage* m = want.add_chat_messages();
      m->set_player_id(line.playerID);
      m->set_username(line.username);
      m->set_content(line.text);
      m->set_timestamp(stamps[first + i]);
    }

    std::string expected;
    FUZZ_CHECK(want.SerializeToString(&expected), "the library encodes the message");
    if (payload != expected) {
      std::fprintf(stderr, "frame:    %s\nlibrary:  %s\n", hex(payload).c_str(), hex(expected).c_str());
    }
    FUZZ_CHECK(payload == expected, "the frame is byte for byte the library's encoding");
  }
  return 0;
}
