// The server's own fixed values, in one place (what the protocol itself fixes
// is in protocol/constants.h). Values only: every layer of the server may
// include it. A few are only defaults: the binary's --db flag
// (server/flags.h) moves the store, and tests pass other clean-up periods,
// handshake deadlines and shutdown retries through ServerConfig.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/constants.h"

namespace fernwick {

inline constexpr const char* kDatabaseFile = "fernwick.db";
inline constexpr std::chrono::hours kCleanupPeriod{1};

// A connection's reader fetches this much per system call.
inline constexpr size_t kReaderBufferSize = 4096;
// A payload's buffer starts at this size (or the announced length, if
// smaller) and doubles as its bytes arrive, up to the announced length: it
// never holds much more than twice what came, whatever the client announced.
// One reader buffer's worth takes almost every frame whole in one step.
inline constexpr size_t kPayloadFirstStep = kReaderBufferSize;

// The chat lines kept for a client that joins or falls behind; every line of
// a tick still reaches every client that was up to date at the tick before.
inline constexpr size_t kChatHistoryLines = 100;
inline constexpr size_t kChatCatchUpLines = 5;

// The first frame must arrive whole within this time of accept. Until then
// a peer holds a thread and a descriptor without being anyone; a game client
// sends its login at once, and 10 s is ample for one on a slow link. A
// logged-in player has no idle limit: keep-alive finds dead peers.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

// Descriptors that client connections may never take, counted off the
// open-file limit to give the connection cap. The process's own need about
// a dozen (standard streams, listener, wake-ups, the flusher's epoll); the
// store at most 64 pooled handles (db::kMaxConnections) and its writer's,
// plus a journal and a directory handle while a save commits; one more
// accepts a connection past the cap to close it. 128 covers that, so a save
// never fails for want of a descriptor.
inline constexpr size_t kDescriptorReserve = 128;
// Connections refused at the cap are logged at most this often, as a count.
inline constexpr std::chrono::seconds kRefusalReportPeriod{1};

// Connections that have not logged in yet, on the game and web ports
// together. One address (an IPv6 /64) may hold this many at once: a client
// logs in within a round trip, so even a household or a LAN party behind one
// NAT, all starting at once, holds a handful; one address can no longer hold
// the cap. All of them together hold at most half the cap
// (preLoginShareOf), so logged-in players and new logins always find room.
inline constexpr size_t kMaxPreLoginPerAddress = 32;
// The log lines of connections that never logged in (a scan, a client that
// gave up, a flood): up to this many a second are written as they come, the
// rest counted and summed up in one line when the second is over. A quiet
// server writes far fewer, so it keeps every line; a flood of thousands a
// second costs a few lines.
inline constexpr size_t kPreLoginLogLinesPerSecond = 20;
inline constexpr std::chrono::seconds kPreLoginLogPeriod{1};

// What one player may hand a tick. A client sends one batch a tick with a
// move or two; a hundred actions leave room for any honest client, while a
// flood of moves (half a million fit in one frame) is dropped as it arrives
// instead of piling up between ticks.
inline constexpr size_t kMaxQueuedActionsPerTick = 100;
// Every line a tick carries goes to every client, so each player's share of
// a frame is bounded: three lines in 600 ms is faster than anyone types.
inline constexpr size_t kMaxChatLinesPerTick = 3;
// A chat line of a thousand bytes is a long paragraph; a longer one would be
// copied into every client's frame (a 1 MiB line to 5,000 clients is 5 GB).
inline constexpr size_t kMaxChatBytes = 1000;
// New names: 1 to 32 bytes, since every snapshot carries every name online.
// Names already stored are served as they are.
inline constexpr size_t kMaxUsernameBytes = 32;

// Listener backlog when /proc/sys/net/core/somaxconn cannot be read.
inline constexpr int kDefaultBacklog = 128;
// Keep-alive: first probe after 15 s idle, then every 15 s, fail after 9.
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 9;
// Accept failures for lack of resources back off from 5 ms, doubling to 1 s.
inline constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// A frame the kernel could not take at once must be finished within this
// time, or the write has failed. Short enough that a client that stopped
// reading is dropped within a tick or two; long enough for a slow link.
inline constexpr std::chrono::milliseconds kWriteDeadline{1000};

// The web listener. A request's head must arrive whole within the handshake
// deadline of the accept, as a game client's login must, and take at most
// 8 KiB (a browser's head is well under 2 KiB); a GET carries no body. One
// request per connection: the reply ends it. A reply must be taken within
// 10 s. Then the peer has up to 1 s, and 64 KiB, to stop sending before the
// socket is closed, so that the reply (or the close frame that refuses a
// WebSocket frame) is not lost to a reset.
inline constexpr size_t kMaxHttpHeadBytes = 8 * 1024;
inline constexpr std::chrono::seconds kWebReplyDeadline{10};
inline constexpr std::chrono::seconds kWebLingerTime{1};
inline constexpr size_t kWebLingerBytes = 64 * 1024;
// The largest static file served; the client's files are a few hundred KiB.
inline constexpr size_t kMaxWebFileBytes = 16 << 20;

// Session threads need little stack: straight-line code, no deep recursion.
inline constexpr size_t kSessionStackSize = 256 * 1024;
// A session thread whose session has ended waits this long for the next
// connection before it exits (give or take the scheduler's check, once a
// period), and at most this many wait at a time: enough for everyone who left
// in a network blip to come back on their threads.
inline constexpr std::chrono::seconds kSessionThreadIdle{10};
inline constexpr std::chrono::seconds kSessionThreadRetirePeriod{1};
inline constexpr size_t kIdleSessionThreads = 10000;

// Logins to one account that passed the password check, per window: a
// person logs in a few times a minute at most, while each login past the
// first takes the account over from the one before, so a client logging in
// over and over would make the server close and replace its sessions as
// fast as it could. Five a second leaves room for a client that reconnects
// at once after a blip, and a refusal says when to try again.
inline constexpr int64_t kMaxLoginsPerAccount = 5;
inline constexpr int64_t kAccountLoginWindowNanos = 1'000'000'000;

// At a stop signal, saves that have failed (the store keeps them) are tried
// again for up to this long before the process gives up on them.
inline constexpr std::chrono::seconds kShutdownSaveRetry{10};

// The store's health. Saves that have failed for longer than this make
// /healthz say 503: a failed save is retried after 250 ms, 500 ms, 1 s and
// 2 s, so a store that is only briefly locked or busy has landed one by then.
inline constexpr std::chrono::seconds kUnhealthyAfterFailingSaves{5};
// At the end of the process the store's writer gets this long to finish (or
// roll back) the transaction it is in: a commit waits for other processes at
// most the busy timeout (5 s), and its own disk much less.
inline constexpr std::chrono::seconds kStoreWriterStopDeadline{6};
// What a client's unread frames may cost. A stranger's first frame holds one
// login: a name of kMaxUsernameBytes and a password (no length rule yet), a
// version and a few tags. 4 KiB fits a 3 KiB password and leaves the payload
// within one reader buffer, so a connection that has not logged in holds no
// more than that however much it announces.
inline constexpr uint32_t kMaxAuthFrame = 4 * 1024;
static_assert(kMaxAuthFrame >= kMaxUsernameBytes + 3 * 1024);
// After login a frame begun must be finished within this time of its first
// byte (between frames a player may idle). A client sends a batch in one
// write; 10 s takes even a 1 MiB frame over a slow link.
inline constexpr std::chrono::seconds kFrameDeadline{10};
// All partly received frames of the process together. Past it, the
// connection whose frame holds the most is closed: 256 MiB is 256 frames of
// the largest size at once, far beyond what honest clients keep in flight,
// and well within any machine that serves thousands of players.
inline constexpr size_t kArrivingPayloadBudget = 256u << 20;
// A logged-in connection's input: bytes a second, and a burst. A client that
// plays sends one small batch a tick (well under 1 KiB); 64 KiB/s and
// 256 KiB leave room for catching up after a stall. A frame past the budget
// is dropped unread, its bytes read no faster than the budget allows, and a
// connection that stays past it this long is closed.
inline constexpr size_t kInputBytesPerSecond = 64 * 1024;
inline constexpr size_t kInputBurstBytes = 256 * 1024;
inline constexpr std::chrono::seconds kOverInputBudgetFor{5};

}  // namespace fernwick
