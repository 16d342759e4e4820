// A Modbus TCP slave for the API benchmark: answers every unit from one table of zeros, any
// number of clients, and prints its port once it listens. Built by bench/api_bench.sh.
#include <modbus/modbus.h>
#include <sys/select.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>

int main() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(10000, 10000, 10000, 10000);
  int listener = modbus_tcp_listen(ctx, 16);
  if (listener < 0) return 1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
  std::fflush(stdout);
  std::set<int> clients;
  for (;;) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(listener, &fds);
    int top = listener;
    for (int c : clients) {
      FD_SET(c, &fds);
      if (c > top) top = c;
    }
    if (select(top + 1, &fds, nullptr, nullptr, nullptr) < 0) return 1;
    if (FD_ISSET(listener, &fds)) {
      int c = modbus_tcp_accept(ctx, &listener);
      if (c >= 0) clients.insert(c);
    }
    for (auto it = clients.begin(); it != clients.end();) {
      int c = *it;
      if (!FD_ISSET(c, &fds)) {
        ++it;
        continue;
      }
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      modbus_set_socket(ctx, c);
      int n = modbus_receive(ctx, query);
      if (n > 0) modbus_reply(ctx, query, n, map);
      if (n < 0) {
        close(c);
        it = clients.erase(it);
        continue;
      }
      ++it;
    }
  }
}
