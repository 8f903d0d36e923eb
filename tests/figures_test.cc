// The operator's pages over HTTP, from a server whose tick loop runs: what a
// scraper, the status page and a health check fetch from the web listener.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "server/limits.h"
#include "server/server.h"
#include "testing/builders.h"
#include "testing/captured_log.h"
#include "testing/prometheus_text.h"
#include "testing/raw_db.h"
#include "testing/temp_dir.h"
#include "testing/test_client.h"
#include "testing/waiting.h"

namespace fernwick::test {
namespace {

// A loopback connection to port, or -1.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The one check covers both calls: if socket() failed, connect() on -1 fails too. On success the
  // caller owns the descriptor and has to close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send() may take only part of the bytes, so the view shrinks by what was taken until nothing is
// left. MSG_NOSIGNAL makes a closed peer show up as a false return instead of a SIGPIPE that would
// end the test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or stop says the bytes are enough.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& stop) {
  // The caller gets whatever arrived, and can't tell a satisfied stop from a closed peer or the
  // deadline, so it has to check the text itself.
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!stop(in) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline check even when the peer
    // sends nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// A status of 0 means no usable reply: the connection failed, or the blank line that ends the
// headers never came.
struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One GET; every reply closes its connection.
HttpReply get(uint16_t port, const std::string& path) {
  HttpReply r;
  int fd = dial(port);
  if (fd < 0) return r;
  sendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path));
  // A stop that is never true reads on to the close, so the body needs no Content-Length to be
  // found whole.
  std::string in = readUntil(fd, [](const std::string&) { return false; });
  ::close(fd);
  auto split = in.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code is the three characters from offset 9, so 12 bytes are the least
  // that can hold it.
  if (split == std::string::npos || in.size() < 12) return r;
  r.head = in.substr(0, split);
  r.body = in.substr(split + 4);
  r.status = std::atoi(in.substr(9, 3).c_str());
  return r;
}

class FiguresOverHttp : public ::testing::Test {
 protected:
  FiguresOverHttp() {
    ServerConfig config;
    config.dbPath = dir_.file("fernwick.db");
    // Port 0 lets the system pick a free port, here and for the web listener; the tests ask the
    // server for the real ones.
    config.port = 0;
    config.web = "127.0.0.1:0";
    config.webRoot = dir_.path();
    config.tickPeriod = std::chrono::milliseconds(50);
    config.senderThreads = 2;
    config.log = &log_.writer();
    config.out = &out_.writer();
    server_ = std::make_unique<Server>(std::move(config));
    EXPECT_TRUE(server_->start().ok());
    tickLoop_ = std::thread([this] { (void)server_->runTickLoop(); });
  }
  ~FiguresOverHttp() override {
    // The loop has to be told to stop before the join, which would otherwise wait on a loop still
    // running.
    server_->stop();
    tickLoop_.join();
  }

  PromText scrape() {
    HttpReply r = get(server_->webPort(), "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
        << r.head;
    auto page = parsePrometheusText(r.body);
    EXPECT_TRUE(page.ok()) << page.message() << "\n" << r.body;
    return page.ok() ? std::move(page).value() : PromText{};
  }

  // Members are destroyed in reverse order, so the server goes before the writers it was given
  // pointers to and before the directory with its database.
  TempDir dir_;
  CapturedLines log_;
  CapturedLines out_{false};
  std::unique_ptr<Server> server_;
  std::thread tickLoop_;
};

TEST_F(FiguresOverHttp, MetricsStatusAndHealthFollowThePlay) {
  HttpReply health = get(server_->webPort(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  // A player on the game port, a refused login, and a WebSocket client that
  // has upgraded but not logged in yet.
  auto ann = TestClient::connect("127.0.0.1", server_->port(), ClientOptions{"127.0.0.2", 0});
  ASSERT_TRUE(ann);
  auto welcome = ann->authenticate(build::registration("ann", "pw"));
  ASSERT_TRUE(welcome && welcome->auth_success());
  auto wrong = TestClient::connect("127.0.0.1", server_->port());
  auto refused = wrong->authenticate(build::login("ann", "nope"));
  ASSERT_TRUE(refused && !refused->auth_success());
  int ws = dial(server_->webPort());
  ASSERT_GE(ws, 0);
  ASSERT_TRUE(sendAll(ws,
                      "GET /play HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string upgraded =
      readUntil(ws, [](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(upgraded.rfind("HTTP/1.1 101", 0), 0u) << upgraded;

  PromText page;
  ASSERT_TRUE(eventually([&] {
    page = scrape();
    return page.value("fernwick_players_online") == 1 && page.value("fernwick_ticks_total") >= 2 &&
           page.value("fernwick_connections", {{"transport", "tcp"}}) == 1;
  })) << "the refused client's connection closes, ann's stays";
  EXPECT_EQ(page.value("fernwick_connections", {{"transport", "websocket"}}), 1);
  EXPECT_EQ(page.value("fernwick_registrations_total"), 1);
  EXPECT_EQ(page.value("fernwick_login_refusals_total"), 1);
  EXPECT_GT(page.value("fernwick_frame_bytes_total").value_or(0), 0);
  EXPECT_EQ(page.value("fernwick_healthy"), 1);

  HttpReply status = get(server_->webPort(), "/status.json");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.head.find("Content-Type: application/json"), std::string::npos) << status.head;
  auto json = nlohmann::json::parse(status.body, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(json.is_discarded()) << status.body;
  ASSERT_TRUE(json.contains("positions"));
  ASSERT_TRUE(json.at("positions").is_array());
  ASSERT_EQ(json.at("positions").size(), 1u);
  EXPECT_EQ(json.at("positions").at(0).at("name"), "ann");
  EXPECT_EQ(json.at("connections").at("websocket"), 1);
  ::close(ws);
}

// Saves that fail: /healthz says so once they have failed for a while with
// none landing, /metrics counts the kept one, and the first save that lands
// makes the process healthy again.
TEST_F(FiguresOverHttp, HealthzSaysWhenSavesFailAndMetricsCountTheKeptOnes) {
  RawDb(dir_.file("fernwick.db"))
      .exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON player_states WHEN NEW.x = 666 "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  size_t closed = 0;
  auto leave = [&](const std::string& name, const std::string& source, int32_t x) {
    auto client = TestClient::connect("127.0.0.1", server_->port(), ClientOptions{source, 0});
    ASSERT_TRUE(client);
    auto welcome = client->authenticate(build::registration(name, "pw"));
    ASSERT_TRUE(welcome && welcome->auth_success());
    const int32_t id = welcome->player_id();
    ASSERT_TRUE(client->send(build::batch(id, {build::move(x, 0)})));
    ASSERT_TRUE(client->waitForSnapshot([&](const auto& m) { return showsAt(m, id, x, 0); }));
    client.reset();
    // Dated lines: the cleanup's last line is looked for within them.
    ASSERT_TRUE(
        eventually([&] { return log_.countContaining("Connection closed and cleanup complete") > closed; }));
    ++closed;
  };
  ASSERT_NO_FATAL_FAILURE(leave("ann", "127.0.0.2", 666));
  ASSERT_EQ(log_.countContaining("Error saving state for player 1: refused"), 1u);
  // A save that has just failed is no news for a health check yet.
  EXPECT_EQ(get(server_->webPort(), "/healthz").status, 200);
  EXPECT_EQ(scrape().value("fernwick_kept_saves"), 1);

  HttpReply health;
  ASSERT_TRUE(eventually(
      [&] {
        health = get(server_->webPort(), "/healthz");
        return health.status == 503;
      },
      kUnhealthyAfterFailingSaves + kPatience));
  EXPECT_TRUE(health.body.starts_with("saves failing: none has landed for ")) << health.body;
  EXPECT_TRUE(health.body.ends_with(" s, 1 kept for retrying: refused\n")) << health.body;
  PromText page = scrape();
  EXPECT_EQ(page.value("fernwick_healthy"), 0);
  EXPECT_EQ(page.value("fernwick_kept_saves"), 1);
  EXPECT_GT(page.value("fernwick_saves_failing_seconds").value_or(0), 5.0);

  // Another player's save lands; ann's is still kept, and retried.
  ASSERT_NO_FATAL_FAILURE(leave("bob", "127.0.0.3", 7));
  ASSERT_TRUE(eventually([&] { return get(server_->webPort(), "/healthz").status == 200; }));
  page = scrape();
  EXPECT_EQ(page.value("fernwick_healthy"), 1);
  EXPECT_EQ(page.value("fernwick_kept_saves"), 1);
  EXPECT_EQ(page.value("fernwick_saves_failing_seconds"), 0);
  // So that the stop's save lands at once.
  RawDb(dir_.file("fernwick.db")).exec("PRAGMA busy_timeout = 5000; DROP TRIGGER refuse");
}

}  // namespace
}  // namespace fernwick::test
