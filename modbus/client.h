// Modbus master used by the gateway runners: one connection to one gateway, speaking RTU on a
// serial line, Modbus TCP, or RTU frames over TCP. Requests are sent one at a time with a
// per-request answer time-out; every answer is checked before a value is taken from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmora::modbus {

class Transport;
class Framer;

enum class Parity { None, Even, Odd };

struct ClientConfig {
  int baud = 9600;
  int dataBits = 8;
  Parity parity = Parity::None;
  int stopBits = 1;
  std::chrono::milliseconds timeout{1000};  // per request (and for the TCP connect)
};

// Error texts of a request (lower case; the poller tells device-level from gateway-level
// failures by substring):
//   device answered badly or not at all: "request timed out", the exception names
//   ("illegal function" ... "gateway target device failed to respond",
//   "unknown exception code (N)"), "bad crc", "short frame", "protocol error", "bad unit id";
//   refused before sending: "unexpected parameters";
//   the connection itself: "unknown protocol identifier", "connection reset by peer",
//   "connection closed by peer", "broken pipe", "connection not open".
class Client {  // one connection; not thread-safe (one runner uses it)
 public:
  Client(std::unique_ptr<Transport> transport, std::unique_ptr<Framer> framer, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails with what and where: "dial tcp 127.0.0.1:1502: connection refused",
  // "open /dev/ttyX: no such file or directory".
  Status Open();
  void Close();
  void SetUnitID(uint8_t id);

  Result<std::vector<bool>> ReadCoils(uint16_t address, uint16_t quantity);                 // 0x01
  Result<std::vector<bool>> ReadDiscreteInputs(uint16_t address, uint16_t quantity);        // 0x02
  Result<std::vector<uint16_t>> ReadHoldingRegisters(uint16_t address, uint16_t quantity);  // 0x03
  Result<std::vector<uint16_t>> ReadInputRegisters(uint16_t address, uint16_t quantity);    // 0x04
  Status WriteSingleCoil(uint16_t address, bool on);                                        // 0x05
  Status WriteSingleRegister(uint16_t address, uint16_t value);                             // 0x06
  Status WriteMultipleRegisters(uint16_t address, const std::vector<uint16_t>& values);     // 0x10

 private:
  // Sends one request PDU and returns the checked answer PDU (exception answers already
  // turned into errors).
  Result<std::vector<uint8_t>> transact(const std::vector<uint8_t>& request);
  Result<std::vector<bool>> readBits(uint8_t function, uint16_t address, uint16_t quantity);
  Result<std::vector<uint16_t>> readWords(uint8_t function, uint16_t address, uint16_t quantity);
  Status write(const std::vector<uint8_t>& request);
  template <class T>
  T checked(T parsed, const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer);

  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Framer> framer_;
  ClientConfig config_;
  uint8_t unit_ = 1;
};

// url: "rtu://<device>", "tcp://host:port" (Modbus TCP/MBAP), "rtuovertcp://host:port" (RTU
// frames with CRC over TCP). Fails for an unknown scheme or malformed address. Nothing is
// opened here.
Result<std::unique_ptr<Client>> NewClient(std::string_view url, const ClientConfig& config);

}  // namespace velmora::modbus
