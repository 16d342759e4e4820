// A byte stream to a Modbus gateway: a serial line or a TCP connection. Transports only open,
// write, read until a deadline and close; they know nothing of frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace velmora::modbus {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  virtual ~Transport() = default;

  // Fails with what and where ("open /dev/ttyX: no such file or directory",
  // "dial tcp 10.0.0.5:502: connection refused").
  virtual Status Open() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Fails with "request timed out" when the bytes cannot be handed over before the deadline,
  // or with the connection error.
  virtual Status Write(std::span<const uint8_t> bytes, Clock::time_point deadline) = 0;

  // Reads at least one and at most buf.size() bytes; 0 when the deadline passed first. Fails
  // with "connection closed by peer", "connection reset by peer" or another connection error.
  virtual Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) = 0;

  // Throws away whatever has been received and not yet read.
  virtual void Flush() = 0;

  // The silence the line needs between two RTU frames; zero where the stream has no timing.
  virtual std::chrono::microseconds FrameGap() const { return {}; }
};

}  // namespace velmora::modbus
