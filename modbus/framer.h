// One request/answer exchange over a transport: wraps the request PDU in its frame, sends it,
// reads exactly one answer frame and unwraps the answer PDU. RTU and Modbus TCP each have one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "modbus/transport.h"

namespace velmora::modbus {

class Framer {
 public:
  virtual ~Framer() = default;

  // The answer PDU, its frame checked (length, CRC or MBAP header, unit id, transaction id).
  // Fails with "request timed out" when no answer came before the deadline, with the frame
  // fault ("short frame", "bad crc", "bad unit id", "protocol error",
  // "unknown protocol identifier"), or with the transport's error.
  virtual Result<std::vector<uint8_t>> Exchange(Transport& transport, uint8_t unit, std::span<const uint8_t> pdu,
                                                Clock::time_point deadline) = 0;

  // The client found the answer PDU that Exchange returned unusable (a foreign function code,
  // a byte count or write echo that does not fit the request): whatever else is on its way
  // must not be taken for the next answer.
  virtual void AnswerRejected(Transport& transport) {}

  // The connection was (re)opened: forget everything about the previous one.
  virtual void Reset() {}
};

std::unique_ptr<Framer> NewRtuFramer();
std::unique_ptr<Framer> NewTcpFramer();

}  // namespace velmora::modbus
