// Test support: a listening socket on 127.0.0.1 and client connections to it, each with its
// accepted end, for tests of code that finds or tunes a connection by its peer.
#pragma once

#include <vector>

namespace velmora::testing {

struct LoopbackConnections {
  explicit LoopbackConnections(int clients);
  ~LoopbackConnections();  // closes every descriptor still open
  LoopbackConnections(const LoopbackConnections&) = delete;
  LoopbackConnections& operator=(const LoopbackConnections&) = delete;

  int listener = -1;
  int port = 0;  // the listener's; 0 when it could not listen
  // One pair per client: the client's end (connected to `port`) and the accepted end.
  struct Pair {
    int client = -1;
    int server = -1;
  };
  std::vector<Pair> pairs;
};

}  // namespace velmora::testing
