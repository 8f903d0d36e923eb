#include "server/game/session.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "db/duration_text.h"
#include "server/limits.h"
#include "server/net/address_key.h"
#include "server/wire/codec.h"
#include "server/wire/framing.h"
#include "server/wire/message_reader.h"

namespace fernwick {
namespace {

using actions::Action;
using actions::ActionBatch;
using actions::ServerMessage;

ServerMessage refusal(std::string text, int32_t protocolVersion) {
  ServerMessage reply;
  reply.set_error_message(std::move(text));
  reply.set_protocol_version(protocolVersion);
  return reply;
}

// A name that every client can show: it travels in every snapshot and chat
// line, so it is short, valid UTF-8 and free of control characters (C0, DEL
// and C1). Checked for new accounts only; stored names are served as they are.
Status checkNewUsername(std::string_view name) {
  auto refused = [](const char* why) { return Status::error(StatusCode::kInvalidArgument, why); };
  if (name.empty()) return refused("username must not be empty");
  if (name.size() > kMaxUsernameBytes) {
    return Status::error(StatusCode::kInvalidArgument,
                         fmt::format("username must be at most {} bytes long", kMaxUsernameBytes));
  }
  if (!isValidUtf8(name)) return refused("username must be valid UTF-8");
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    i += decodeUtf8(name.substr(i), c);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return refused("username must not contain control characters");
  }
  return {};
}

class Session {
 public:
  Session(ServerContext& ctx, std::shared_ptr<Connection> conn)
      : ctx_(ctx), conn_(std::move(conn)), reader_(*conn_, ctx_.flusher) {}

  void run() {
    if (handshake()) {
      if (welcome().ok()) readLoop();
      cleanUp();
    }
    conn_->close();
    // Never logged in: one of a flood, maybe.
    if (player_) {
      ctx_.log("Connection closed and cleanup complete");
    } else {
      ctx_.preLoginLog("Connection closed and cleanup complete");
    }
  }

 private:
  // A call into the store, timed for the figures.
  template <typename Call>
  auto timed(Call call) {
    const int64_t began = ctx_.metrics.now();
    auto result = call();
    ctx_.metrics.storeCall(ctx_.metrics.now() - began);
    return result;
  }

  // The handshake up to the admission: true once the player is admitted,
  // after which the clean-up is due however the session ends. Each step
  // writes its own log line or reply when it fails.
  bool handshake() {
    if (!readAddress().ok()) return false;
    auto batch = readAuthBatch();
    if (!batch.ok() || !checkVersion(*batch).ok()) return false;
    if (!logIn(batch->actions(0)).ok() || !loadAccount().ok()) return false;
    admit();
    conn_->loggedIn();
    return true;
  }

  // The key of the client's address (its host; an IPv6 host's /64): the
  // limiters count attempts by it.
  Status readAddress() {
    const auto& address = conn_->remoteAddress();
    if (!address.ok()) {
      ctx_.preLoginLog("Failed to parse remote address: {}", address.message());
      return address.status();
    }
    ip_ = addressKey(address->host);
    return {};
  }

  // The first frame, which must hold at least one action and arrive whole
  // within the handshake deadline that the accept set.
  Result<ActionBatch> readAuthBatch() {
    // A stranger's frame holds a login, no more: however much it announces,
    // it holds at most that much of the server's memory.
    if (auto begun = reader_.begin(ctx_.maxAuthFrame); !begun.ok()) {
      if (!missedDeadline(begun)) {
        ctx_.preLoginLog("Failed to read auth message length: {}", begun.message());
      }
      return begun;
    }
    auto payload = reader_.payload();
    if (!payload.ok()) {
      if (payload.code() == StatusCode::kTooLarge) {
        // Found too large part-way (a fragmented message): as if announced so.
        ctx_.preLoginLog("Failed to read auth message length: {}", payload.message());
      } else if (payload.code() == StatusCode::kResourceExhausted) {
        ctx_.metrics.closedForInput(false);
        logClosing(payload.message());
      } else if (!missedDeadline(payload.status())) {
        ctx_.preLoginLog("Failed to read auth message: {}", payload.message());
      }
      return payload.status();
    }
    // A logged-in player may stay idle: keep-alive finds dead peers.
    conn_->clearReadDeadline();
    // Only the first action logs in: a stranger's frame costs no more than
    // that, however many it packs.
    BoundedBatch decoded;
    if (auto st = decodeActionBatch(*payload, 1, decoded); !st.ok()) {
      ctx_.preLoginLog("Failed to unmarshal auth message: {}", st.message());
      return st;
    }
    if (decoded.actionCount == 0) {
      ctx_.preLoginLog("No auth action received");
      return Status::error(StatusCode::kInvalidArgument, "no auth action");
    }
    return std::move(decoded.batch);
  }

  // A connection that the server closes to keep the rest going: why is a
  // reader's text ("its partly received frame holds ...").
  void logClosing(std::string_view why) {
    const auto& address = conn_->remoteAddress();
    const std::string from = address.ok() ? address->text() : std::string("an unknown address");
    if (playerID_ == 0) {
      ctx_.log("Closing connection from {}: {}", from, why);
    } else {
      ctx_.log("Closing connection from {} (player {}): {}", from, playerID_, why);
    }
  }

  // Logs a read of the first frame that failed at the handshake deadline.
  bool missedDeadline(const Status& failure) {
    if (failure.code() != StatusCode::kTimedOut) return false;
    auto allowed = conn_->readDeadline() - conn_->madeAt();
    ctx_.preLoginLog("No complete auth message received within {}", db::durationText(allowed.count()));
    return true;
  }

  // Every version from 1 up is served; older clients are refused with the
  // version this server speaks.
  Status checkVersion(const ActionBatch& batch) {
    if (batch.protocol_version() >= 1) return {};
    std::string text = batch.protocol_version() == 0
                           ? std::string("Client using outdated protocol (pre-versioning)")
                           : fmt::format("Client protocol version too old (client: {}, required: {})",
                                         batch.protocol_version(), kProtocolVersion);
    (void)writeMessage(*conn_, refusal(text, kProtocolVersion), ctx_.flusher);
    return Status::error(StatusCode::kInvalidArgument, std::move(text));
  }

  // Logs in or registers with the first action, within the address's limits
  // on registrations and on failed logins; a refusal is the name check's,
  // the store's or a limiter's text.
  Status logIn(const Action& first) {
    if (first.type() != Action::LOGIN && first.type() != Action::REGISTER) {
      ctx_.log("Invalid initial action type: {}", actionTypeText(first.type()));
      return Status::error(StatusCode::kInvalidArgument, "invalid initial action type");
    }
    const bool registering = first.type() == Action::REGISTER;
    std::optional<Refusal> refused;
    Status outcome = admission(registering, first, refused);
    // Counted before the refusal goes out: a client that has its answer
    // finds it in the figures.
    ctx_.metrics.loginTried(registering, outcome.ok());
    if (refused) {
      auto sent = writeMessage(*conn_, refused->reply, ctx_.flusher);
      if (!sent.ok() && refused->logFailedSend) ctx_.log("Failed to send auth response: {}", sent.message());
    }
    return outcome;
  }

  // The reply to a refused login, and whether a failure to send it is
  // worth a log line.
  struct Refusal {
    ServerMessage reply;
    bool logFailedSend = false;
  };

  // A login or registration of a valid type: the limits, then the store.
  // A refusal's reply is left in refused, for the caller to send.
  Status admission(bool registering, const Action& first, std::optional<Refusal>& refused) {
    if (registering) {
      // Before the limiter: a name that could never be registered uses up
      // none of the address's attempts.
      if (auto name = checkNewUsername(first.username()); !name.ok()) {
        refused = Refusal{refusal(name.message(), 0)};
        return name;
      }
    }
    if (auto limit =
            registering ? ctx_.limiter.CheckRegistrationLimit(ip_) : ctx_.loginLimiter.checkLoginLimit(ip_);
        !limit.ok()) {
      refused = Refusal{refusal(limit.message(), 0)};
      return limit;
    }
    auto login = timed([&] {
      return registering ? ctx_.store.RegisterPlayer(first.username(), first.password())
                         : ctx_.store.AuthenticatePlayer(first.username(), first.password());
    });
    // Only a wrong name or password counts as a failed login.
    if (!registering && !login.status().is(StatusCode::kInvalidCredentials)) {
      ctx_.loginLimiter.refundLoginAttempt(ip_);
    }
    if (!login.ok()) {
      ServerMessage reply;
      reply.set_error_message(login.message());
      refused = Refusal{std::move(reply), true};
      return login.status();
    }
    // Counted only once the password is known right, so that nobody but the
    // player can use up the account's logins.
    if (!registering) {
      if (auto limit = ctx_.accountLimiter.checkAccountLogin(*login); !limit.ok()) {
        refused = Refusal{refusal(limit.message(), 0)};
        return limit;
      }
    }
    playerID_ = *login;
    return {};
  }

  // The player's saved position (the start position when it cannot be
  // loaded) and its name as the store has it.
  Status loadAccount() {
    loadPosition();
    auto name = timed([&] { return ctx_.store.GetUsername(playerID_); });
    if (!name.ok()) {
      ctx_.log("Error getting username for player {}: {}", playerID_, name.message());
      return name.status();
    }
    username_ = std::move(name).value();
    // No frame could carry such a name, and the tick's frames carry every
    // name online: the player stays out.
    if (!isValidUtf8(username_)) {
      ctx_.log("Refusing login of player {}: the stored username is not valid UTF-8", playerID_);
      (void)writeMessage(*conn_, refusal("account name is not valid UTF-8; ask the operator to rename it", 0),
                         ctx_.flusher);
      return invalidUtf8Error();
    }
    ctx_.log("Player {} ({}) authenticated successfully, checking for existing session", playerID_,
             username_);
    return {};
  }

  // The position to start from, read with the registry's count of
  // departures, so that admit() can tell whether it may be older than one
  // saved meanwhile.
  void loadPosition() {
    departuresAtLoad_ = ctx_.registry.departures(playerID_);
    if (auto loaded = timed([&] { return ctx_.store.LoadPlayerState(playerID_); }); loaded.ok()) {
      position_ = *loaded;
    } else {
      ctx_.log("Error loading state for player {}: {}", playerID_, loaded.message());
      position_ = {kStartPosition.x, kStartPosition.y};
    }
  }

  // Enters the player, or takes over its record, with its live position,
  // from an older session; only a player the chat does not show online is
  // announced. Nothing here can fail.
  void admit() {
    for (;;) {
      auto admission =
          ctx_.registry.admitPlayer(playerID_, username_, position_.x, position_.y, conn_, departuresAtLoad_);
      if (admission.player) {
        player_ = std::move(admission.player);
        generation_ = admission.generation;
        announce(/*online=*/true);
        return;
      }
      // A session of this player left while the position was loaded, and
      // may have saved a newer one.
      loadPosition();
    }
  }

  // The welcome: the player's id and its own entry, at the record's position
  // (after a takeover, where the player stands now).
  Status welcome() {
    {
      MutexLock lock(player_->mutex());
      position_ = {player_->X, player_->Y};
    }
    ServerMessage message;
    message.set_player_id(static_cast<int32_t>(playerID_));
    message.set_auth_success(true);
    message.set_protocol_version(kProtocolVersion);
    auto* self = message.add_players();
    self->set_player_id(static_cast<int32_t>(playerID_));
    self->set_x(static_cast<int32_t>(position_.x));
    self->set_y(static_cast<int32_t>(position_.y));
    self->set_username(username_);
    if (auto sent = writeMessage(*conn_, message, ctx_.flusher); !sent.ok()) {
      ctx_.log("Failed to send player ID: {}", sent.message());
      return sent;
    }
    ctx_.log("Player {} ({}) connected successfully", playerID_, username_);
    return {};
  }

  void readLoop() {
    // Kept from batch to batch, to reuse what it allocated. It holds at most
    // a tick's worth of actions: no more of one batch can be queued.
    BoundedBatch decoded;
    const ActionBatch& batch = decoded.batch;
    // A player may idle between frames, but not stall one part-way, nor send
    // more than any game client does.
    reader_.limitInput(ctx_.frameDeadline,
                       InputBudget(kInputBytesPerSecond, kInputBurstBytes, InputBudget::Clock::now()),
                       kOverInputBudgetFor);
    for (;;) {
      if (auto begun = reader_.begin(); !begun.ok()) {
        if (begun.code() == StatusCode::kEndOfStream) {
          ctx_.log("Player {} disconnected gracefully", playerID_);
        } else {
          ctx_.log("Error reading message length from player {}: {}", playerID_, begun.message());
        }
        return;
      }
      auto payload = reader_.payload();
      if (!payload.ok()) {
        // A message found too large part-way is refused as one announced so.
        if (payload.code() == StatusCode::kTooLarge) {
          ctx_.log("Error reading message length from player {}: {}", playerID_, payload.message());
        } else if (payload.code() == StatusCode::kResourceExhausted) {
          // Only a message past the input budget waits for it.
          ctx_.metrics.closedForInput(reader_.dropped());
          logClosing(payload.message());
        } else {
          ctx_.log("Error reading message from player {}: {}", playerID_, payload.message());
        }
        return;
      }
      if (reader_.dropped()) {
        ctx_.metrics.inputDropped(size_t{reader_.length()});
        continue;
      }
      // No more actions become objects than the queue still takes this tick.
      if (auto st = decodeActionBatch(*payload, ctx_.registry.queueRoom(playerID_), decoded); !st.ok()) {
        ctx_.log("Failed to unmarshal action batch for player {}: {}", playerID_, st.message());
        continue;
      }
      if (batch.last_seen_message_timestamp() > 0) {
        MutexLock lock(player_->mutex());
        player_->LastSeenMsgTimestamp = batch.last_seen_message_timestamp();
      }
      if (batch.player_id() != static_cast<int32_t>(playerID_)) continue;
      // Wherever it stands in the batch, kept or not.
      if (decoded.disconnect) {
        ctx_.log("Player {} requested disconnect", playerID_);
        return;
      }
      if (decoded.actionCount == 0) continue;
      ctx_.registry.queueActions(playerID_, *decoded.batch.mutable_actions(), decoded.actionCount);
    }
  }

  // The record is saved before the registry lets go of it, so that a login
  // finds either the record, with its live position, or a store that holds
  // it. The record is the player's one record, whether the registry still
  // lists it, a tick dropped it after a failed write, or a newer login shares
  // it. A session that a newer login displaced neither saves nor says it
  // left: the newer one carries the record and will save it, so it lets go
  // at once, waiting for no store and no earlier save.
  void cleanUp() {
    if (!ctx_.registry.superseded(playerID_, generation_)) {
      save(*player_);
      announce(/*online=*/false);
    }
    ctx_.registry.removePlayer(playerID_, conn_.get());
    ctx_.log("Player {} ({}) disconnected", playerID_, username_);
  }

  // Posts "connected" or "disconnected" when the chat shows the record the
  // other way; the session leaving says nothing once a newer login took
  // over. Under the record's lock, so a takeover's session and the one it
  // displaces post in the order the registry saw them.
  void announce(bool online) {
    MutexLock lock(player_->mutex());
    if (player_->shownOnline == online) return;
    if (!online && ctx_.registry.superseded(playerID_, generation_)) return;
    player_->shownOnline = online;
    ctx_.chat.addPresenceLine(playerID_, username_, online);
  }

  void save(Player& record) {
    auto position = record.beginSave();
    if (auto saved = timed([&] { return ctx_.store.SavePlayerState(playerID_, position.x, position.y); });
        !saved.ok()) {
      ctx_.log("Error saving state for player {}: {}", playerID_, saved.message());
    }
    record.endSave();
  }

  ServerContext& ctx_;
  const std::shared_ptr<Connection> conn_;
  MessageReader reader_;
  // What the handshake learns, step by step.
  std::string ip_;
  int64_t playerID_ = 0;
  db::Position position_{kStartPosition.x, kStartPosition.y};
  uint64_t departuresAtLoad_ = 0;
  std::string username_;
  std::shared_ptr<Player> player_;
  uint64_t generation_ = 0;  // of this session's admission
};

}  // namespace

void handleConnection(ServerContext& ctx, std::shared_ptr<Connection> conn) {
  Metrics::OpenConnection open(ctx.metrics, conn->framing());
  Session(ctx, std::move(conn)).run();
}

}  // namespace fernwick
