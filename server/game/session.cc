#include "server/game/session.h"

#include <fmt/format.h>

#include <string>

#include "db/duration_text.h"
#include "server/limits.h"
#include "server/wire/codec.h"
#include "server/wire/framing.h"

namespace fernwick {
namespace {

using actions::Action;
using actions::ActionBatch;
using actions::ServerMessage;

// "host:port" or "[host]:port" without the port.
Result<std::string> splitHost(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Status::Error(StatusCode::kInvalidArgument, "address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return Status::Error(StatusCode::kInvalidArgument, "address " + address + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

ServerMessage refusal(std::string text, int32_t protocolVersion) {
  ServerMessage reply;
  reply.set_error_message(std::move(text));
  reply.set_protocol_version(protocolVersion);
  return reply;
}

class Session {
 public:
  Session(ServerContext& ctx, std::shared_ptr<Connection> conn)
      : ctx_(ctx), conn_(std::move(conn)), reader_(*conn_) {}

  void run() {
    if (handshake()) {
      if (welcome().ok()) readLoop();
      cleanUp();
    }
    conn_->close();
    ctx_.log("Connection closed and cleanup complete");
  }

 private:
  // The handshake up to the admission: true once the player is admitted,
  // after which the clean-up is due however the session ends. Each step
  // writes its own log line or reply when it fails.
  bool handshake() {
    if (!readAddress().ok()) return false;
    auto batch = readAuthBatch();
    if (!batch.ok() || !checkVersion(*batch).ok()) return false;
    if (!logIn(batch->actions(0)).ok() || !loadAccount().ok()) return false;
    admit();
    return true;
  }

  // The client's host, without the port: the registration limiter's key.
  Status readAddress() {
    auto address = conn_->remoteAddress();
    auto host = address.ok() ? splitHost(*address) : Result<std::string>(address.status());
    if (!host.ok()) {
      ctx_.log("Failed to parse remote address: {}", host.message());
      return host.status();
    }
    ip_ = std::move(host).value();
    return {};
  }

  // The first frame, which must hold at least one action and arrive whole
  // within the handshake deadline that the accept set.
  Result<ActionBatch> readAuthBatch() {
    auto length = readLength(reader_);
    if (!length.ok()) {
      if (!missedDeadline(length.status())) {
        ctx_.log("Failed to read auth message length: {}", length.message());
      }
      return length.status();
    }
    auto payload = readPayload(reader_, *length);
    if (!payload.ok()) {
      if (!missedDeadline(payload.status())) {
        ctx_.log("Failed to read auth message: {}", payload.message());
      }
      return payload.status();
    }
    // A logged-in player may stay idle: keep-alive finds dead peers.
    conn_->clearReadDeadline();
    ActionBatch batch;
    if (auto decoded = decodeActionBatch(*payload, batch); !decoded.ok()) {
      ctx_.log("Failed to unmarshal auth message: {}", decoded.message());
      return decoded;
    }
    if (batch.actions_size() == 0) {
      ctx_.log("No auth action received");
      return Status::Error(StatusCode::kInvalidArgument, "no auth action");
    }
    return batch;
  }

  // Logs a read of the first frame that failed at the handshake deadline.
  bool missedDeadline(const Status& failure) {
    if (failure.code() != StatusCode::kTimedOut) return false;
    auto allowed = conn_->readDeadline() - conn_->madeAt();
    ctx_.log("No complete auth message received within {}", db::durationText(allowed.count()));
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
    return Status::Error(StatusCode::kInvalidArgument, std::move(text));
  }

  // Logs in or registers (within the address's registration limit) with the
  // first action; a refusal is the store's or the limiter's text.
  Status logIn(const Action& first) {
    if (first.type() != Action::LOGIN && first.type() != Action::REGISTER) {
      ctx_.log("Invalid initial action type: {}", actionTypeText(first.type()));
      return Status::Error(StatusCode::kInvalidArgument, "invalid initial action type");
    }
    if (first.type() == Action::REGISTER) {
      if (auto limit = ctx_.limiter.CheckRegistrationLimit(ip_); !limit.ok()) {
        (void)writeMessage(*conn_, refusal(limit.message(), 0), ctx_.flusher);
        return limit;
      }
    }
    auto login = first.type() == Action::LOGIN
                     ? ctx_.store.AuthenticatePlayer(first.username(), first.password())
                     : ctx_.store.RegisterPlayer(first.username(), first.password());
    if (!login.ok()) {
      ServerMessage reply;
      reply.set_error_message(login.message());
      if (auto sent = writeMessage(*conn_, reply, ctx_.flusher); !sent.ok()) {
        ctx_.log("Failed to send auth response: {}", sent.message());
      }
      return login.status();
    }
    playerID_ = *login;
    return {};
  }

  // The player's saved position (the start position when it cannot be
  // loaded) and its name as the store has it.
  Status loadAccount() {
    if (auto loaded = ctx_.store.LoadPlayerState(playerID_); loaded.ok()) {
      position_ = *loaded;
    } else {
      ctx_.log("Error loading state for player {}: {}", playerID_, loaded.message());
    }
    auto name = ctx_.store.GetUsername(playerID_);
    if (!name.ok()) {
      ctx_.log("Error getting username for player {}: {}", playerID_, name.message());
      return name.status();
    }
    username_ = std::move(name).value();
    ctx_.log("Player {} ({}) authenticated successfully, checking for existing session", playerID_,
             username_);
    return {};
  }

  // Enters the player, or takes over its record from an older session; only
  // a new player is announced in the chat. Nothing here can fail.
  void admit() {
    auto admission = ctx_.registry.admitPlayer(playerID_, username_, position_.x, position_.y, conn_);
    player_ = std::move(admission.player);
    if (admission.isNew) ctx_.chat.addSystemMessage(username_ + " connected");
  }

  // The welcome: the player's id and its own entry, at its position.
  Status welcome() {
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
    ActionBatch batch;
    for (;;) {
      auto length = readLength(reader_);
      if (!length.ok()) {
        if (length.code() == StatusCode::kEndOfStream) {
          ctx_.log("Player {} disconnected gracefully", playerID_);
        } else {
          ctx_.log("Error reading message length from player {}: {}", playerID_, length.message());
        }
        return;
      }
      auto payload = readPayload(reader_, *length);
      if (!payload.ok()) {
        ctx_.log("Error reading message from player {}: {}", playerID_, payload.message());
        return;
      }
      if (auto decoded = decodeActionBatch(*payload, batch); !decoded.ok()) {
        ctx_.log("Failed to unmarshal action batch for player {}: {}", playerID_, decoded.message());
        continue;
      }
      if (batch.last_seen_message_timestamp() > 0) {
        MutexLock lock(player_->mutex());
        player_->LastSeenMsgTimestamp = batch.last_seen_message_timestamp();
      }
      if (batch.player_id() != static_cast<int32_t>(playerID_)) continue;
      for (const Action& action : batch.actions()) {
        if (action.type() == Action::DISCONNECT) {
          ctx_.log("Player {} requested disconnect", playerID_);
          return;
        }
      }
      if (batch.actions_size() == 0) continue;
      ActionList actions(std::make_move_iterator(batch.mutable_actions()->begin()),
                         std::make_move_iterator(batch.mutable_actions()->end()));
      ctx_.registry.queueActions(playerID_, std::move(actions));
    }
  }

  void cleanUp() {
    // A record the registry no longer holds (a tick dropped it after a failed
    // write) is still this player's latest position: save it all the same.
    // Not so for a session that a newer login displaced: that newer session
    // shares the record and has saved it itself, perhaps with later moves.
    auto record = ctx_.registry.findPlayer(playerID_);
    if (!record && !conn_->wasTakenOver()) record = player_;
    if (record) save(*record);
    ctx_.chat.addSystemMessage(username_ + " disconnected");
    ctx_.registry.removePlayer(playerID_, conn_.get());
    ctx_.log("Player {} ({}) disconnected", playerID_, username_);
  }

  void save(Player& record) {
    int64_t x, y;
    {
      MutexLock lock(record.mutex());
      x = record.X;
      y = record.Y;
    }
    if (auto saved = ctx_.store.SavePlayerState(playerID_, x, y); !saved.ok()) {
      ctx_.log("Error saving state for player {}: {}", playerID_, saved.message());
    }
  }

  ServerContext& ctx_;
  const std::shared_ptr<Connection> conn_;
  BufferedReader reader_;
  // What the handshake learns, step by step.
  std::string ip_;
  int64_t playerID_ = 0;
  db::Position position_{kStartPosition.x, kStartPosition.y};
  std::string username_;
  std::shared_ptr<Player> player_;
};

}  // namespace

void handleConnection(ServerContext& ctx, std::shared_ptr<Connection> conn) {
  Session(ctx, std::move(conn)).run();
}

}  // namespace fernwick
