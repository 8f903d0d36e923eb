// The pages the web listener answers from code: a route by its exact path,
// whatever the query, its status and type as the route says, HEAD without
// the body; on one connection, without the rest of the server.
#include "server/web/web_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "testing/sockets.h"
#include "testing/temp_dir.h"
#include "testing/world.h"
#include "testing/ws_client.h"

namespace fernwick {
namespace {

class WebServerTest : public ::testing::Test {
 protected:
  static WebRoot openRoot(const std::string& dir) {
    auto root = WebRoot::open(dir);
    EXPECT_TRUE(root.ok()) << root.message();
    return std::move(root).value();
  }

  // The reply to request, served on a connection of its own.
  test::HttpReply exchange(const std::string& request) {
    auto pair = test::tcpPair();
    EXPECT_TRUE(test::writeAll(pair.peer.get(), request));
    // Served on this thread: the end of the request lets the server close
    // at once instead of waiting for a peer that may still be sending.
    ::shutdown(pair.peer.get(), SHUT_WR);
    web_.serve(pair.conn);
    return test::parseHttpReply(test::readToEnd(pair.peer.get()));
  }

  // The parts of a server a session would use; the routes use none of them.
  test::World world_{0, 0};
  test::TempDir dir_;
  int calls_ = 0;
  WebServer web_{
      world_.context(), openRoot(dir_.path()),
      WebRoutes{
          {"/metrics",
           [this] {
             return WebReply{200, "text/plain; version=0.0.4", "calls " + std::to_string(++calls_) + "\n"};
           }},
          {"/healthz",
           [] {
             return WebReply{503, "application/json", "{\"ok\":false}"};
           }},
      }};
};

TEST_F(WebServerTest, RoutesAnswerTheirExactPathWithTheirOwnStatusAndType) {
  struct Case {
    const char* request;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", 200, "text/plain; version=0.0.4", "calls 1\n"},
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200, "text/plain; version=0.0.4", "calls 2\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, "text/plain; version=0.0.4", ""},
      {"GET /healthz HTTP/1.1\r\n\r\n", 503, "application/json", "{\"ok\":false}"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8", "404 Not Found\n"},
      {"POST /metrics HTTP/1.1\r\n\r\n", 405, "text/plain; charset=utf-8", "405 Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = exchange(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.headers["content-type"], c.type);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
  }
  // A HEAD runs the route too: its length is the body's.
  EXPECT_EQ(calls_, 3);
}

}  // namespace
}  // namespace fernwick
