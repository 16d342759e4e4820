/*
 * Sets up a loopback listener and the requested number of client connections, accepting each right
 * after its connect so every Pair holds both ends of one connection; the destructor closes each
 * non-negative descriptor.
 */
#include "tests/support/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testing {

LoopbackConnections::LoopbackConnections(int clients) {
  listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick the port, and getsockname writes it back into addr for the
  // connects below. On failure, port stays 0 and pairs stays empty.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port = ntohs(addr.sin_port);
  for (int i = 0; i < clients; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      continue;
    }
    pairs.push_back({c, ::accept(listener, nullptr, nullptr)});
  }
}

LoopbackConnections::~LoopbackConnections() {
  for (const Pair& p : pairs) {
    for (int fd : {p.client, p.server}) {
      if (fd >= 0) ::close(fd);
    }
  }
  if (listener >= 0) ::close(listener);
}

}  // namespace velmora::testing
