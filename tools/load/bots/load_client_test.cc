// A run whose bots never get online: every bot's failure is counted by its
// text, under its transport, and the figures of the moving phase stay empty.
#include "tools/load/bots/load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fernwick::bench {
namespace {

TEST(LoadRun, BotsThatCannotConnectFailAndLeaveThePhaseEmpty) {
  // A port bound but not listening refuses connections, and no one else
  // can take it meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  for (TransportMix mix : {TransportMix::kTcp, TransportMix::kWebSocket, TransportMix::kMixed}) {
    SCOPED_TRACE(std::string(transportMixName(mix)));
    LoadConfig c;
    c.bots = 4;
    c.threads = 2;
    c.port = port;
    c.webPort = port;
    c.transport = mix;
    c.bindSource = false;
    c.seconds = 0.1;
    c.handshakeTimeoutSeconds = 5;
    LoadResult r = runLoad(c);
    EXPECT_EQ(r.attempted, 4);
    EXPECT_EQ(r.online, 0);
    const std::map<std::string, int64_t> refused = {{"connect: connection refused", 4}};
    EXPECT_EQ(r.failures, refused);
    EXPECT_TRUE(r.tickSpreadNs.empty());
    EXPECT_EQ(r.ticksMeasured, 0);
    EXPECT_EQ(r.tickNumbersAbsent, 0);
    if (mix == TransportMix::kMixed) {
      ASSERT_EQ(r.byTransport.size(), 2u);
      EXPECT_EQ(r.byTransport[0].transport, Transport::kTcp);
      EXPECT_EQ(r.byTransport[0].attempted, 2);
      EXPECT_EQ(r.byTransport[1].transport, Transport::kWebSocket);
      EXPECT_EQ(r.byTransport[1].attempted, 2);
    } else {
      EXPECT_TRUE(r.byTransport.empty());
    }
  }
  close(fd);
}

}  // namespace
}  // namespace fernwick::bench
