// Deadline-bound reads and writes on a non-blocking file descriptor, shared by the serial line
// and the TCP socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/transport.h"

namespace velmora::modbus::detail {

// Fails with "request timed out" at the deadline, or the connection error.
Status WriteAll(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline, bool socket);

// At least one byte, or 0 at the deadline. End of stream is "connection closed by peer".
Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, Clock::time_point deadline);

// Reads and discards everything readable right now.
void Drain(int fd);

}  // namespace velmora::modbus::detail
