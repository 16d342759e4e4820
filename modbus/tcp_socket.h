// A TCP connection to a Modbus TCP device or to a serial-to-Ethernet converter.
#pragma once

#include <string>

#include "modbus/transport.h"

namespace velmora::modbus {

class TcpSocket : public Transport {
 public:
  TcpSocket(std::string host, uint16_t port, std::chrono::milliseconds connectTimeout);
  ~TcpSocket() override;

  // Fails with "dial tcp <host>:<port>: <reason>" (name lookup failed, refused, unreachable,
  // no answer within the connect time-out).
  Status Open() override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  Status Write(std::span<const uint8_t> bytes, Clock::time_point deadline) override;
  Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) override;
  void Flush() override;

 private:
  Result<int> connectTo(const void* addr, unsigned addrLen, int family, Clock::time_point deadline);

  std::string host_;
  uint16_t port_;
  std::chrono::milliseconds connectTimeout_;
  int fd_ = -1;
};

}  // namespace velmora::modbus
