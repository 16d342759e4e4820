#include "mqtt/brokersocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace velmora::mqtt {
namespace {

// A listening socket on loopback and `clients` connections to it, each with its accepted end:
// only the clients' ends are connected to the listener's port.
struct Connections {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::vector<int> fds;

  explicit Connections(int clients) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
    for (int i = 0; i < clients; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      fds.push_back(c);
      fds.push_back(::accept(listener, nullptr, nullptr));
    }
  }
  ~Connections() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
};

int peerPort(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  return ntohs(peer.sin_port);
}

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
    Connections conns(c.clients);
    ASSERT_GT(conns.port, 0);
    int fd = FindBrokerSocket(conns.port);
    EXPECT_EQ(fd >= 0, c.found);
    if (fd < 0) continue;
    EXPECT_EQ(peerPort(fd), conns.port);
    EXPECT_NE(fd, conns.fds[0]);  // a descriptor of its own
    ::close(fd);
  }
}

// The copy keeps the socket: once the owner closes its descriptor, the number may go to another
// socket, while the copy still speaks of the connection it was found for.
TEST(BrokerSocketTest, TheCopyOutlivesTheOwnersDescriptor) {
  Connections conns(1);
  int fd = FindBrokerSocket(conns.port);
  ASSERT_GE(fd, 0);
  ::close(conns.fds[0]);
  conns.fds.erase(conns.fds.begin());
  EXPECT_EQ(peerPort(fd), conns.port);
  ::close(fd);
}

}  // namespace
}  // namespace velmora::mqtt
