/*
 * Checks whether a TCP connection to a host and port can be opened within a time limit, and names
 * the cause when it cannot. ProbeReach resolves the name, tries each address with tryConnect
 * against one shared deadline, and returns nothing on the first success; otherwise it returns the
 * first address's fault. lookupFault and connectFault turn resolver and errno codes into ConnFault
 * values.
 */
#include "mqtt/reach.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velmora::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

ConnFault lookupFault(int code) {
  switch (code) {
    // EAI_NODATA is guarded because not every C library defines it.
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return ConnFault::NameNotFound;
    default:
      return ConnFault::NameLookupFailed;
  }
}

ConnFault connectFault(int err) {
  switch (err) {
    case ECONNREFUSED: return ConnFault::ConnectionRefused;
    case ETIMEDOUT: return ConnFault::HostSilent;
    default: return ConnFault::HostUnreachable;  // EHOSTUNREACH, ENETUNREACH, ENETDOWN ...
  }
}

std::optional<ConnFault> tryConnect(const addrinfo& a, Clock::time_point deadline) {
  int fd = socket(a.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ConnFault::HostUnreachable;
  // Closes the descriptor on every return, success included.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return connectFault(errno);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLOUT, 0};
  // The time left comes from the shared deadline, so later addresses get only what earlier ones
  // left; a poll timeout or error counts as HostSilent.
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return ConnFault::HostSilent;
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the outcome of the non-blocking connect.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) return std::nullopt;
  return connectFault(err);
}

}  // namespace

std::optional<ConnFault> ProbeReach(const std::string& host, int port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return lookupFault(rc);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  auto deadline = Clock::now() + limit;
  std::optional<ConnFault> first;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto fault = tryConnect(*a, deadline);
    if (!fault) return std::nullopt;
    if (!first) first = fault;
  }
  // The fallback applies only when the address list is empty.
  return first.value_or(ConnFault::HostUnreachable);
}

}  // namespace velmora::mqtt
