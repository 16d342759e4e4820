/* Native Modbus TCP slave for bench/armhf_measure.sh: answers every unit from one table, any
 * number of clients, prints its port once it listens and keeps the number of answered requests
 * in a file (so the measuring script can divide instruction counts by polls). SIGUSR1 toggles
 * "changing" mode, in which every read bumps the registers it asks for before they are answered,
 * so every poll yields a new value and is published. With a second file it also keeps the number
 * of answered writes there; when that file is a FIFO, it writes into it, per answered write, two
 * CLOCK_MONOTONIC times in nanoseconds (8 bytes each, host order): when the request went over
 * the wire (the kernel's receive time stamp of its first segment) and when this process took it
 * off the socket. A bench sleeps until a command arrives rather than look for it, and times the
 * command to the wire rather than to its own wake-up after it; the second time adds the slave's
 * own wait for a core, which a device on the far end of a real line does not share. Usage:
 * armhf_slave COUNT_FILE [WRITES_FILE] */
#include <modbus/modbus.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

enum { kRegisters = 10000, kMaxClients = 64 };
static volatile sig_atomic_t changing = 0;

static void toggle(int sig) { (void)sig; changing = !changing; }

static void store_count(int fd, unsigned long count) {
  char text[32];
  int n = snprintf(text, sizeof text, "%20lu\n", count);
  if (pwrite(fd, text, (size_t)n, 0) != n) perror("count file");
}

static int64_t nanos(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* The kernel's receive time of the data waiting on `fd` (SO_TIMESTAMPNS, wall clock), moved to
 * CLOCK_MONOTONIC; now when the socket gives none. Peeks, so libmodbus still reads it all. */
static int64_t wire_time(int fd) {
  char byte;
  struct iovec iov = {&byte, 1};
  char control[CMSG_SPACE(sizeof(struct timespec))];
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int64_t mono = nanos(CLOCK_MONOTONIC), real = nanos(CLOCK_REALTIME);
  if (recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT) <= 0) return mono;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    struct timespec ts;
    memcpy(&ts, CMSG_DATA(c), sizeof ts);
    return mono - (real - ((int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec));
  }
  return mono;
}

/* Only the registers a read asks for: bumping both whole tables (20,000 registers) on every
 * answer took CPU from the cores the bridge and the broker share with the slave. */
static void bump(modbus_mapping_t* map, const uint8_t* pdu) {
  uint16_t* table = pdu[0] == 0x03 ? map->tab_registers : pdu[0] == 0x04 ? map->tab_input_registers : NULL;
  if (!table) return;
  int first = pdu[1] << 8 | pdu[2], count = pdu[3] << 8 | pdu[4];
  for (int i = first; i < first + count && i < kRegisters; i++) table[i]++;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) { fprintf(stderr, "usage: %s COUNT_FILE [WRITES_FILE]\n", argv[0]); return 2; }
  int count_fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (count_fd < 0) { perror(argv[1]); return 1; }
  int writes_fd = argc == 3 ? open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
  if (argc == 3 && writes_fd < 0) { perror(argv[2]); return 1; }
  struct stat writes_stat;
  int writes_fifo = writes_fd >= 0 && fstat(writes_fd, &writes_stat) == 0 && S_ISFIFO(writes_stat.st_mode);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = toggle;
  sigaction(SIGUSR1, &sa, NULL);

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(kRegisters, kRegisters, kRegisters, kRegisters);
  int listener = modbus_tcp_listen(ctx, 16);
  if (!ctx || !map || listener < 0) { fprintf(stderr, "slave: %s\n", modbus_strerror(errno)); return 1; }
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  getsockname(listener, (struct sockaddr*)&addr, &len);
  printf("port %d\n", ntohs(addr.sin_port));
  fflush(stdout);

  int clients[kMaxClients];
  int nclients = 0;
  unsigned long answered = 0, writes = 0;
  store_count(count_fd, answered);
  if (writes_fd >= 0 && !writes_fifo) store_count(writes_fd, writes);
  for (;;) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(listener, &fds);
    int top = listener;
    for (int i = 0; i < nclients; i++) {
      FD_SET(clients[i], &fds);
      if (clients[i] > top) top = clients[i];
    }
    if (select(top + 1, &fds, NULL, NULL, NULL) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (FD_ISSET(listener, &fds)) {
      int c = accept(listener, NULL, NULL);
      int one = 1;
      if (c >= 0 && writes_fifo) setsockopt(c, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      if (c >= 0 && nclients < kMaxClients) clients[nclients++] = c;
      else if (c >= 0) close(c);
    }
    for (int i = 0; i < nclients; i++) {
      if (!FD_ISSET(clients[i], &fds)) continue;
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      modbus_set_socket(ctx, clients[i]);
      int64_t wired = writes_fifo ? wire_time(clients[i]) : 0;
      int n = modbus_receive(ctx, query);
      int64_t taken = nanos(CLOCK_MONOTONIC);
      if (n > 0) {
        if (changing) bump(map, query + modbus_get_header_length(ctx));
        modbus_reply(ctx, query, n, map);
        store_count(count_fd, ++answered);
        uint8_t function = query[modbus_get_header_length(ctx)];
        int is_write = function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
        if (writes_fd >= 0 && is_write && writes_fifo) {
          int64_t times[2] = {wired, taken};
          if (write(writes_fd, times, sizeof times) != (ssize_t)sizeof times) perror("writes fifo");
        } else if (writes_fd >= 0 && is_write) {
          store_count(writes_fd, ++writes);
        }
      } else if (n < 0) {
        close(clients[i]);
        clients[i--] = clients[--nclients];
      }
    }
  }
}
