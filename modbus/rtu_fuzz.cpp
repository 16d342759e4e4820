// Fuzzes the checks an RTU answer goes through: frame length from its head, CRC and unit id,
// then the PDU checks against a read request and a write request.
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/pdu.h"
#include "modbus/rtu_framing.h"

using namespace velmora::modbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> frame(data, size);
  if (size >= kRtuHeadBytes) {
    auto length = RtuAnswerLength(frame.first<kRtuHeadBytes>());
    if (length && *length < size) frame = frame.first(*length);
  }
  auto pdu = RtuAnswerPdu(frame, 1);
  if (!pdu) return 0;
  uint16_t quantity = size > 0 ? static_cast<uint16_t>(1 + data[0] % 125) : 1;
  (void)ParseRegisters(*ReadRequest(Function::ReadHoldingRegisters, 0, quantity), *pdu);
  (void)ParseBits(*ReadRequest(Function::ReadCoils, 0, static_cast<uint16_t>(quantity * 8)), *pdu);
  (void)ParseWriteEcho(WriteSingleRegisterRequest(1, 2), *pdu);
  return 0;
}
