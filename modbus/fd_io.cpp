/*
 * Deadline-bound I/O on non-blocking descriptors. waitReady polls until the descriptor is ready or
 * the deadline passes. WriteAll loops over partial writes, waiting for writability on EAGAIN, and
 * ReadSome waits for readability and then reads once. Errors become the fixed fault texts or
 * "<op>: <system text>" through IoError.
 */
#include "modbus/fd_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "modbus/errors.h"

namespace velmora::modbus::detail {
namespace {

// Waits until fd is ready for `events`; false at the deadline.
Result<bool> waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds up, so a deadline 0.3 ms away polls for 1 ms instead of spinning with a zero timeout;
    // a passed deadline polls once with 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) {
      // Poll may return before its timeout, so the clock decides whether the deadline is truly
      // over.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(IoError("poll", errno));
  }
}

}  // namespace

Status WriteAll(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline, bool socket) {
  size_t done = 0;
  while (done < bytes.size()) {
    // On sockets, MSG_NOSIGNAL makes a closed peer report EPIPE as an error instead of raising
    // SIGPIPE.
    ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                       : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = waitReady(fd, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(FaultError(Fault::Timeout));
      continue;
    }
    // A write of zero bytes is treated as EPIPE, so it reports "broken pipe".
    return std::unexpected(IoError("write", n < 0 ? errno : EPIPE));
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, Clock::time_point deadline) {
  for (;;) {
    auto ready = waitReady(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    // A timeout returns 0 rather than an error, leaving the caller to decide what a missing answer
    // means.
    if (!*ready) return 0;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(FaultError(Fault::ConnectionClosed));
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(IoError("read", errno));
  }
}

// Stops at the first read that returns nothing or fails, such as EAGAIN on an empty non-blocking
// descriptor; errors are ignored.
void Drain(int fd) {
  uint8_t scratch[512];
  for (;;) {
    ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace velmora::modbus::detail
