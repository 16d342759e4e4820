#include "mqtt/pahofeed.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mqtt/brokersocket.h"
#include "tests/support/loopback.h"

namespace velmora::mqtt {
namespace {

// One loopback connection, seen from the end a broker connection would be.
struct Connection {
  velmora::testing::LoopbackConnections conns{1};
  int port = conns.port;
  int client = conns.pairs.empty() ? -1 : conns.pairs[0].client;
  int server = conns.pairs.empty() ? -1 : conns.pairs[0].server;

  void hold(int on) const { ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int held() const { return option(TCP_CORK); }
  int quickAck() const { return option(TCP_QUICKACK); }
  int option(int name) const {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(client, IPPROTO_TCP, name, &value, &len);
    return value;
  }
};

// Whatever a slice held on the connection goes out at the end of the round, and a socket the
// feed lets go of is not left holding: paho may write on it until it closes it.
TEST(PahoFeedTest, LetsGoOfTheConnectionAtTheEndOfARoundAndWhenDetached) {
  Connection conn;
  ASSERT_GT(conn.port, 0);
  PahoFeed feed(nullptr, 16);
  feed.Attach(FindBrokerSocket(conn.port));

  conn.hold(1);
  feed.EndRound();
  EXPECT_EQ(conn.held(), 0);

  conn.hold(1);
  feed.Detach();
  EXPECT_EQ(conn.held(), 0);
  conn.hold(1);
  feed.EndRound();  // detached: the connection is no longer the feed's
  EXPECT_EQ(conn.held(), 1);
}

// A connection that answers soon after it receives falls into delayed acknowledgements; AckNow
// takes it out of them, so what came in is acknowledged at once.
TEST(PahoFeedTest, AckNowAcknowledgesAtOnce) {
  Connection conn;
  ASSERT_GT(conn.port, 0);
  char byte = 'x';
  // Request and answer, as a broker and its client do, until the kernel takes the connection
  // for an interactive one (it needs answers that follow closely: a slow machine may need more).
  for (int i = 0; i < 50 && conn.quickAck() != 0; ++i) {
    ASSERT_EQ(::write(conn.server, &byte, 1), 1);
    ASSERT_EQ(::read(conn.client, &byte, 1), 1);
    ASSERT_EQ(::write(conn.client, &byte, 1), 1);
    ASSERT_EQ(::read(conn.server, &byte, 1), 1);
  }
  ASSERT_EQ(conn.quickAck(), 0) << "the connection should be delaying its acknowledgements";
  PahoFeed feed(nullptr, 16);
  feed.Attach(FindBrokerSocket(conn.port));
  feed.AckNow();
  EXPECT_EQ(conn.quickAck(), 1);
}

}  // namespace
}  // namespace velmora::mqtt
