// A Modbus TCP slave for the browser tests, built on libmodbus. It is driven by lines on standard
// input and answers on standard output, so a test can set what the bridge reads, see what the
// bridge wrote, and take the slave off the network and back:
//
//   set hr|ir|coil|di <addr> <value>   ->  ok
//   get hr|ir|coil|di <addr>           ->  <value>
//   stop                               ->  ok       (closes every connection and the listener)
//   start                              ->  ok       (listens again on the same port)
//   mute                               ->  ok       (keeps every connection but answers nothing)
//   unmute                             ->  ok
//   quit
//
// On start it prints "port <n>" once it listens (port 0 on the command line picks a free one).
// One thread: standard input, the listener and the clients share one select loop.

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr int kTableSize = 10000;

struct Slave {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  int listener = -1;
  int port = 0;
  std::set<int> clients;
  std::string input;
  bool mute = false;
};

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool listenOn(Slave& s, int port) {
  // libmodbus keeps the port inside the context, so a fresh context carries the chosen one.
  if (s.ctx) modbus_free(s.ctx);
  s.ctx = modbus_new_tcp("127.0.0.1", port);
  if (!s.ctx) return false;
  s.listener = modbus_tcp_listen(s.ctx, 8);
  if (s.listener < 0) return false;
  s.port = boundPort(s.listener);
  return true;
}

void closeAll(Slave& s) {
  for (int fd : s.clients) close(fd);
  s.clients.clear();
  if (s.listener >= 0) close(s.listener);
  s.listener = -1;
}

void reply(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The cell at an address of one table; nullptr outside the table.
template <typename T>
T* cell(T* table, int addr) {
  return addr >= 0 && addr < kTableSize ? &table[addr] : nullptr;
}

void command(Slave& s, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string op, table;
  long addr = -1, value = 0;
  in >> op >> table >> addr >> value;
  if (op == "quit") { quit = true; return; }
  if (op == "stop") { closeAll(s); reply("ok"); return; }
  if (op == "start") { reply(s.listener >= 0 || listenOn(s, s.port) ? "ok" : "error"); return; }
  if (op == "mute" || op == "unmute") { s.mute = op == "mute"; reply("ok"); return; }
  uint16_t* word = nullptr;
  uint8_t* bit = nullptr;
  if (table == "hr") word = cell(s.map->tab_registers, addr);
  else if (table == "ir") word = cell(s.map->tab_input_registers, addr);
  else if (table == "coil") bit = cell(s.map->tab_bits, addr);
  else if (table == "di") bit = cell(s.map->tab_input_bits, addr);
  if (!word && !bit) { reply("error"); return; }
  if (op == "set") {
    if (word) *word = static_cast<uint16_t>(value);
    else *bit = value ? 1 : 0;
    reply("ok");
  } else if (op == "get") {
    reply(std::to_string(word ? *word : *bit));
  } else {
    reply("error");
  }
}

// Reads what is on standard input and runs each complete line; false at end of input.
bool readInput(Slave& s, bool& quit) {
  char buf[512];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) return false;
  s.input.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = s.input.find('\n')) != std::string::npos;) {
    command(s, s.input.substr(0, nl), quit);
    s.input.erase(0, nl + 1);
  }
  return true;
}

void serveClient(Slave& s, int fd) {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  modbus_set_socket(s.ctx, fd);
  int len = modbus_receive(s.ctx, query);
  if (len > 0) {
    if (!s.mute) modbus_reply(s.ctx, query, len, s.map);
  } else if (len < 0) {
    close(fd);
    s.clients.erase(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Slave s;
  s.map = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
  if (!s.map || !listenOn(s, argc > 1 ? std::atoi(argv[1]) : 0)) {
    std::fprintf(stderr, "slave: cannot listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  reply("port " + std::to_string(s.port));
  bool quit = false;
  while (!quit) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(0, &fds);
    int maxfd = 0;
    if (s.listener >= 0) { FD_SET(s.listener, &fds); maxfd = std::max(maxfd, s.listener); }
    for (int fd : s.clients) { FD_SET(fd, &fds); maxfd = std::max(maxfd, fd); }
    if (select(maxfd + 1, &fds, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (FD_ISSET(0, &fds) && !readInput(s, quit)) break;
    if (s.listener >= 0 && FD_ISSET(s.listener, &fds)) {
      int fd = accept(s.listener, nullptr, nullptr);
      if (fd >= 0) s.clients.insert(fd);
    }
    for (int fd : std::set<int>(s.clients)) {
      if (FD_ISSET(fd, &fds) && s.clients.count(fd)) serveClient(s, fd);
    }
  }
  closeAll(s);
  modbus_mapping_free(s.map);
  modbus_free(s.ctx);
  return 0;
}
