#include "mqtt/pahofeed.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mqtt/brokersocket.h"

namespace velmora::mqtt {
namespace {

// One loopback connection; `client` is the end a broker connection would be.
struct Connection {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int server = -1;
  int port = 0;

  Connection() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
    server = ::accept(listener, nullptr, nullptr);
  }
  ~Connection() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void hold(int on) const { ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int quickAck() const {
    int on = -1;
    socklen_t len = sizeof on;
    ::getsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &on, &len);
    return on;
  }
  int held() const {
    int on = -1;
    socklen_t len = sizeof on;
    ::getsockopt(client, IPPROTO_TCP, TCP_CORK, &on, &len);
    return on;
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
