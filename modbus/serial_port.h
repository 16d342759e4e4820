// A local serial line for Modbus RTU: opened exclusively in raw mode with the configured speed,
// data bits, parity and stop bits.
#pragma once

#include <string>

#include "modbus/client.h"
#include "modbus/transport.h"

namespace velmora::modbus {

class SerialPort : public Transport {
 public:
  SerialPort(std::string path, const ClientConfig& config);
  ~SerialPort() override;

  // Fails with "open <path>: <reason>": the device is missing, cannot be configured, is held
  // by another user (device or resource busy), or the line settings are not supported.
  Status Open() override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  Status Write(std::span<const uint8_t> bytes, Clock::time_point deadline) override;
  Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) override;
  void Flush() override;
  // 3.5 character times, and 1.75 ms at speeds above 19200 baud.
  std::chrono::microseconds FrameGap() const override;

 private:
  Status configure();

  std::string path_;
  ClientConfig config_;
  int fd_ = -1;
};

}  // namespace velmora::modbus
