#include "server/web/web_server.h"

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <sstream>
#include <string_view>

#include "db/duration_text.h"
#include "protocol/websocket.h"
#include "server/game/session.h"
#include "server/limits.h"

namespace fernwick {
namespace {

namespace http = boost::beast::http;

using Clock = std::chrono::steady_clock;

struct Reply {
  http::status status = http::status::ok;
  std::string_view contentType = "text/plain; charset=utf-8";
  std::string body;
  // Files may be cached by a browser as long as it asks first; what code
  // makes is made anew each time.
  std::string_view cacheControl = "no-store";
  std::vector<std::pair<http::field, std::string>> fields;
};

Reply errorReply(http::status status, std::string_view detail = {}) {
  Reply reply;
  reply.status = status;
  reply.body = fmt::format("{} {}\n", static_cast<unsigned>(status), http::obsolete_reason(status));
  if (!detail.empty()) reply.body += fmt::format("{}\n", detail);
  return reply;
}

// The head of a reply, and its body unless the request was a HEAD.
std::string render(const Reply& reply, bool head) {
  http::response_header<> header;
  header.version(11);
  header.result(reply.status);
  header.set(http::field::content_type, reply.contentType);
  header.set(http::field::content_length, std::to_string(reply.body.size()));
  header.set(http::field::cache_control, reply.cacheControl);
  header.set("X-Content-Type-Options", "nosniff");
  for (const auto& [field, value] : reply.fields) header.set(field, value);
  header.set(http::field::connection, "close");
  std::ostringstream text;
  text << header;
  std::string out = std::move(text).str();
  if (!head) out += reply.body;
  return out;
}

// One connection's request, from its head to its reply.
class Exchange {
 public:
  Exchange(ServerContext& ctx, std::shared_ptr<Connection> conn)
      : ctx_(ctx),
        conn_(std::move(conn)),
        peer_(conn_->remoteAddress().ok() ? conn_->remoteAddress()->text() : "unknown") {
    parser_.header_limit(kMaxHttpHeadBytes);
    // No body is ever read: a request with one is refused from its head.
    // (Not boost::none: Beast 1.74 then refuses every body as too large.)
    parser_.body_limit(UINT64_MAX);
  }

  // Reads the request's head; false when there is none to answer (the peer
  // went away, or was answered already).
  bool readHead() {
    char buf[4096];
    for (;;) {
      auto n = conn_->read(buf, sizeof buf);
      if (!n.ok()) {
        if (n.code() == StatusCode::kTimedOut) {
          auto allowed = conn_->readDeadline() - conn_->madeAt();
          ctx_.preLoginLog("No complete HTTP request from {} within {}", peer_,
                           db::durationText(allowed.count()));
          send(errorReply(http::status::request_timeout));
        }
        return false;
      }
      // A peer that connects and leaves (a browser's spare connection) is no
      // news for the log.
      if (*n == 0) return false;
      pending_.append(buf, *n);
      // The parser takes the head field by field and its limit applies to
      // what it has not taken yet, so the whole head is counted here: the
      // parser never sees a byte past the limit, and a head that has not
      // ended within it is too large.
      const size_t room = kMaxHttpHeadBytes - headBytes_;
      const size_t offered = std::min(pending_.size(), room);
      boost::beast::error_code ec;
      size_t used = parser_.put(boost::asio::buffer(pending_.data(), offered), ec);
      pending_.erase(0, used);
      headBytes_ += used;
      if (ec == http::error::need_more && offered == room) ec = http::error::header_limit;
      if (ec == http::error::need_more) continue;
      if (ec == http::error::header_limit) {
        ctx_.preLoginLog("Bad HTTP request from {}: the head is larger than {} bytes", peer_,
                         kMaxHttpHeadBytes);
        send(errorReply(http::status::request_header_fields_too_large));
        return false;
      }
      if (ec) {
        ctx_.preLoginLog("Bad HTTP request from {}: {}", peer_, ec.message());
        send(errorReply(http::status::bad_request));
        return false;
      }
      if (parser_.is_header_done()) return true;
    }
  }

  const http::request<http::empty_body>& request() { return parser_.get(); }
  bool hasBody() {
    auto length = parser_.content_length();
    return parser_.chunked() || (length && *length > 0);
  }

  // Sends reply and ends the connection; a peer may still be sending (a
  // body never read, a second request), and gets a moment to stop.
  void send(const Reply& reply, bool head = false) {
    auto sent = conn_->sendBefore(render(reply, head), Clock::now() + kWebReplyDeadline);
    if (sent.ok()) conn_->lingerAfterLastWrite(kWebLingerTime, kWebLingerBytes);
  }

  void refuseUpgrade(http::status status, std::string_view why,
                     std::vector<std::pair<http::field, std::string>> fields = {}) {
    ctx_.preLoginLog("Refused WebSocket upgrade from {}: {}", peer_, why);
    Reply reply = errorReply(status, why);
    reply.fields = std::move(fields);
    send(reply);
  }

  // The opening handshake; true once the connection speaks WebSocket.
  bool upgrade() {
    const auto& req = request();
    if (req.method() != http::verb::get) {
      refuseUpgrade(http::status::bad_request, "not a GET request");
      return false;
    }
    if (req.version() < 11) {
      refuseUpgrade(http::status::bad_request, "WebSocket needs HTTP/1.1");
      return false;
    }
    if (hasBody()) {
      refuseUpgrade(http::status::bad_request, "an upgrade request carries no body");
      return false;
    }
    if (!ws::headerListHas(req[http::field::upgrade], "websocket") ||
        !ws::headerListHas(req[http::field::connection], "upgrade")) {
      refuseUpgrade(http::status::bad_request,
                    "not a WebSocket upgrade (Upgrade: websocket, Connection: Upgrade)");
      return false;
    }
    if (req[http::field::sec_websocket_version] != "13") {
      refuseUpgrade(http::status::upgrade_required, "Sec-WebSocket-Version must be 13",
                    {{http::field::sec_websocket_version, "13"}});
      return false;
    }
    // Two keys leave the accept value ambiguous: which one a proxy or the
    // client checks is anyone's guess.
    if (req.count(http::field::sec_websocket_key) > 1) {
      refuseUpgrade(http::status::bad_request, "more than one Sec-WebSocket-Key");
      return false;
    }
    const std::string_view key = req[http::field::sec_websocket_key];
    if (!ws::isValidKey(key)) {
      refuseUpgrade(http::status::bad_request, "Sec-WebSocket-Key is not the base64 of 16 bytes");
      return false;
    }
    http::response_header<> header;
    header.version(11);
    header.result(http::status::switching_protocols);
    header.set(http::field::upgrade, "websocket");
    header.set(http::field::connection, "Upgrade");
    header.set(http::field::sec_websocket_accept, ws::acceptValue(key));
    std::ostringstream text;
    text << header;
    if (auto sent = conn_->sendBefore(std::move(text).str(), Clock::now() + kWebReplyDeadline); !sent.ok()) {
      ctx_.log("Failed to send the WebSocket upgrade to {}: {}", peer_, sent.message());
      return false;
    }
    // A client may send its first message right behind its request.
    conn_->unread(std::move(pending_));
    conn_->setFraming(Framing::kWebSocket);
    return true;
  }

  const std::shared_ptr<Connection>& conn() const { return conn_; }

 private:
  ServerContext& ctx_;
  const std::shared_ptr<Connection> conn_;
  const std::string peer_;
  http::request_parser<http::empty_body> parser_;
  std::string pending_;   // read, not yet taken by the parser
  size_t headBytes_ = 0;  // of the head, taken by the parser
};

}  // namespace

void WebServer::serve(std::shared_ptr<Connection> conn) const {
  Exchange exchange(ctx_, std::move(conn));
  if (!exchange.readHead()) return;
  const auto& req = exchange.request();
  std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find_first_of("?#"));

  if (path == "/play") {
    if (exchange.upgrade()) handleConnection(ctx_, exchange.conn());
    return;
  }
  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    Reply reply = errorReply(http::status::method_not_allowed);
    reply.fields.emplace_back(http::field::allow, "GET, HEAD");
    exchange.send(reply);
    return;
  }
  if (exchange.hasBody()) {
    exchange.send(errorReply(http::status::bad_request, "a GET or HEAD request carries no body"));
    return;
  }
  for (const auto& [routePath, route] : routes_) {
    if (routePath != path) continue;
    WebReply made = route();
    Reply reply;
    reply.status = static_cast<http::status>(made.status);
    reply.contentType = made.contentType;
    reply.body = std::move(made.body);
    exchange.send(reply, head);
    return;
  }
  std::string_view file = path;
  if (path == "/") file = "/index.html";
  if (path == "/status") file = "/status.html";
  auto found = root_.read(file, kMaxWebFileBytes);
  if (!found.ok()) {
    switch (found.code()) {
      case StatusCode::kNotFound: exchange.send(errorReply(http::status::not_found), head); return;
      case StatusCode::kInvalidArgument:
        exchange.send(errorReply(http::status::bad_request, found.message()), head);
        return;
      default:
        ctx_.log("Failed to serve {}: {}", file, found.message());
        exchange.send(errorReply(http::status::internal_server_error), head);
        return;
    }
  }
  Reply reply;
  reply.contentType = found->contentType;
  reply.body = std::move(found->body);
  reply.cacheControl = "no-cache";
  exchange.send(reply, head);
}

}  // namespace fernwick
