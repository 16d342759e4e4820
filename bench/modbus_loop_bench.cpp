// Whole-process request loop against one libmodbus TCP slave on loopback: our client and
// libmodbus's own client read the same ten holding registers in alternating rounds, and the
// run ends with their request rates side by side as a ratio (ours / libmodbus).
//
//   modbus_loop_bench [requests-per-round=20000] [rounds=5]
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "modbus/client.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each request asks for registers 0 to 9, well inside the 100 holding registers that main maps for
// the slave.
constexpr int kRegisters = 10;

// Binds to port 0 so the kernel picks a free loopback port, reads the chosen port back and closes
// the socket, leaving the port for libmodbus to listen on.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One libmodbus slave serving any number of connections, one request at a time.
void serve(modbus_t* ctx, int listenFd, modbus_mapping_t* map, std::atomic<bool>& stop) {
  std::vector<int> clients;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stop) {
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
    for (int fd : clients) fds.push_back({fd, POLLIN, 0});
    // The 50 ms timeout makes the loop recheck the stop flag even when no client sends anything.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) clients.push_back(accept(listenFd, nullptr, nullptr));
    for (size_t i = 1; i < fds.size(); ++i) {
      // POLLHUP is included so that a closed peer is still read; its receive then fails and the
      // socket is closed and dropped from the list.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      // One libmodbus context serves every connection by switching to that socket before each
      // receive, so requests are answered one at a time.
      modbus_set_socket(ctx, fds[i].fd);
      int rc = modbus_receive(ctx, query);
      if (rc > 0) modbus_reply(ctx, query, rc, map);
      if (rc < 0) {
        close(fds[i].fd);
        std::erase(clients, fds[i].fd);
      }
    }
  }
  for (int fd : clients) close(fd);
}

// Connects outside the timed span and times only the request loop; any failed read ends the
// process. For example, 20000 requests in 0.5 s give 40000 req/s.
double ours(int port, int requests) {
  auto client = *velmora::modbus::NewClient("tcp://127.0.0.1:" + std::to_string(port), {});
  if (!client->Open()) std::exit(1);
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto r = client->ReadHoldingRegisters(0, kRegisters);
    if (!r) {
      std::fprintf(stderr, "ours: %s\n", r.error().text.c_str());
      std::exit(1);
    }
  }
  return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

double theirs(int port, int requests) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (modbus_connect(ctx) != 0) std::exit(1);
  uint16_t regs[kRegisters];
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    // A read counts as successful only when all ten registers come back.
    if (modbus_read_registers(ctx, 0, kRegisters, regs) != kRegisters) {
      std::fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
      std::exit(1);
    }
  }
  double rate = requests / std::chrono::duration<double>(Clock::now() - start).count();
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  int port = freePort();
  modbus_t* server = modbus_new_tcp("127.0.0.1", port);
  int listenFd = modbus_tcp_listen(server, 4);
  if (listenFd < 0) return 1;
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
  std::atomic<bool> stop{false};
  std::thread slave(serve, server, listenFd, map, std::ref(stop));

  double sumOurs = 0, sumTheirs = 0;
  // Each round runs ours and then libmodbus's client, so slow drift over the run affects both
  // series.
  for (int r = 0; r < rounds; ++r) {
    double a = ours(port, requests);
    double b = theirs(port, requests);
    std::printf("round %d: ours %.0f req/s, libmodbus %.0f req/s\n", r + 1, a, b);
    sumOurs += a;
    sumTheirs += b;
  }
  // The ratio of the sums equals the ratio of the means, because both sums are divided by the same
  // round count.
  std::printf("mean: ours %.0f req/s, libmodbus %.0f req/s, ratio ours/libmodbus %.3f\n", sumOurs / rounds,
              sumTheirs / rounds, sumOurs / sumTheirs);
  // The slave thread notices the flag within one 50 ms poll, closes its clients and returns before
  // the listening socket and the map are freed.
  stop = true;
  slave.join();
  close(listenFd);
  modbus_mapping_free(map);
  modbus_free(server);
  return 0;
}
