#include "mqtt/brokersocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace velmora::mqtt {
namespace {

// The socket's inode when `fd` is a TCP socket connected to `port`.
std::optional<ino_t> connectedTo(int fd, int port) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  int type = 0;
  socklen_t typeLen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM) return std::nullopt;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  int peerPort = -1;
  if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  if (peerPort != port) return std::nullopt;
  return st.st_ino;
}

}  // namespace

int FindBrokerSocket(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  std::optional<ino_t> socket;
  bool several = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir)) continue;
    auto ino = connectedTo(fd, port);
    if (!ino) continue;
    if (socket && *socket != *ino) several = true;  // two descriptors of one socket are fine
    socket = ino;
    found = fd;
  }
  ::closedir(dir);
  if (several || found < 0) return -1;
  int copy = ::fcntl(found, F_DUPFD_CLOEXEC, 0);
  // The descriptor may have been closed and reused since it was looked at.
  if (copy >= 0 && connectedTo(copy, port) != socket) {
    ::close(copy);
    return -1;
  }
  return copy;
}

}  // namespace velmora::mqtt
