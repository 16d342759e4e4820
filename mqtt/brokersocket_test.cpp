#include "mqtt/brokersocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tests/support/loopback.h"

namespace velmora::mqtt {
namespace {

using velmora::testing::LoopbackConnections;

int peerPort(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  return ntohs(peer.sin_port);
}

// Only the clients' ends are connected to the listener's port; the accepted ends and the
// listener itself are not.
TEST(BrokerSocketTest, FindsOnlyTheOneConnectionToThePort) {
  struct Case {
    const char* name;
    int clients;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"no connection, only the listener", 0, false},
                                         {"one connection", 1, true},
                                         {"two connections: which one is the broker's is not certain", 2, false}}) {
    SCOPED_TRACE(c.name);
    LoopbackConnections conns(c.clients);
    ASSERT_GT(conns.port, 0);
    int fd = FindBrokerSocket(conns.port);
    EXPECT_EQ(fd >= 0, c.found);
    if (fd < 0) continue;
    EXPECT_EQ(peerPort(fd), conns.port);
    EXPECT_NE(fd, conns.pairs[0].client);  // a descriptor of its own
    ::close(fd);
  }
}

// The copy keeps the socket: once the owner closes its descriptor, the number may go to another
// socket, while the copy still speaks of the connection it was found for.
TEST(BrokerSocketTest, TheCopyOutlivesTheOwnersDescriptor) {
  LoopbackConnections conns(1);
  int fd = FindBrokerSocket(conns.port);
  ASSERT_GE(fd, 0);
  ::close(conns.pairs[0].client);
  conns.pairs[0].client = -1;
  EXPECT_EQ(peerPort(fd), conns.port);
  ::close(fd);
}

}  // namespace
}  // namespace velmora::mqtt
