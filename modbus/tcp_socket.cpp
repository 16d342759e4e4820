/*
 * Connects to a Modbus TCP endpoint by resolving the host and trying each address in turn against
 * one shared deadline. It then passes reads, writes and draining of the connected descriptor to
 * the fd_io helpers. Open closes any earlier connection first, so fd_ is -1 until an address
 * connects, and Write and Read fail with NotOpen while no descriptor is held.
 */
#include "modbus/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "modbus/errors.h"
#include "modbus/fd_io.h"

namespace velmora::modbus {

TcpSocket::TcpSocket(std::string host, uint16_t port, std::chrono::milliseconds connectTimeout)
    : host_(std::move(host)), port_(port), connectTimeout_(connectTimeout) {}

TcpSocket::~TcpSocket() { Close(); }

Status TcpSocket::Open() {
  Close();
  // An IPv6 literal is bracketed for the message: host "::1" and port 502 give "[::1]:502".
  std::string where = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
  where += ":" + std::to_string(port_);
  auto fail = [&](const std::string& reason) { return std::unexpected(Error{"dial tcp " + where + ": " + reason}); };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port_);
  if (int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return fail("lookup " + host_ + ": " + ::gai_strerror(rc));
  }
  // One deadline covers every address. If the first address uses up the whole time-out, later ones
  // fail at once with "connect timed out".
  auto deadline = Clock::now() + connectTimeout_;
  std::string lastError = "no address";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    auto fd = connectTo(a->ai_addr, a->ai_addrlen, a->ai_family, deadline);
    if (fd) {
      fd_ = *fd;
      break;
    }
    // Only the last address's error reaches the message; "no address" remains when the lookup
    // returned an empty list.
    lastError = fd.error().text;
  }
  ::freeaddrinfo(list);
  // Close reset fd_ at the start, so it is non-negative only when an address connected in this
  // call.
  if (fd_ < 0) return fail(lastError);
  return {};
}

Result<int> TcpSocket::connectTo(const void* addr, unsigned addrLen, int family, Clock::time_point deadline) {
  // A non-blocking socket lets connect return EINPROGRESS, so poll can enforce the deadline.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemText(errno));
  auto fail = [&](int err) {
    ::close(fd);
    return Fail(SystemText(err));
  };
  if (::connect(fd, static_cast<const sockaddr*>(addr), addrLen) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    for (;;) {
      // Rounding up turns 0.4 ms left into 1 ms rather than 0, which would count as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        return Fail("connect timed out");
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      // An interrupted poll retries with the remaining time recomputed.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errno);
      // When r is 0 the poll timed out; the next turn finds no time left and reports the time-out.
      if (r > 0) break;
    }
    // Writability only means the attempt finished: SO_ERROR holds its outcome, such as a refused
    // connection.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(err);
  }
  // Requests are small and strictly alternate with answers: send each at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void TcpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status TcpSocket::Write(std::span<const uint8_t> bytes, Clock::time_point deadline) {
  if (fd_ < 0) return std::unexpected(FaultError(Fault::NotOpen));
  return detail::WriteAll(fd_, bytes, deadline, true);
}

Result<size_t> TcpSocket::Read(std::span<uint8_t> buf, Clock::time_point deadline) {
  if (fd_ < 0) return std::unexpected(FaultError(Fault::NotOpen));
  return detail::ReadSome(fd_, buf, deadline);
}

void TcpSocket::Flush() {
  // Flush does nothing when no connection is open.
  if (fd_ >= 0) detail::Drain(fd_);
}

}  // namespace velmora::modbus
