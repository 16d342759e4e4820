/*
 * Builds Modbus request PDUs and checks answer PDUs against the request that produced them.
 * Requests are encoded as function code, then big-endian 16-bit fields, after their ranges are
 * checked. Parsers reread the address and quantity from the request bytes, so they need a PDU
 * built here. AnswerPduLength lets a framer know how many bytes one answer takes.
 */
#include "modbus/pdu.h"

#include <string>

#include "modbus/errors.h"

namespace velmora::modbus {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Big-endian: bytes 0x12, 0x34 give 0x1234. The caller must ensure at + 1 is within bytes.
uint16_t get16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

bool isBitRead(Function f) { return f == Function::ReadCoils || f == Function::ReadDiscreteInputs; }

Status checkRange(uint16_t address, uint16_t quantity, uint16_t limit) {
  if (quantity == 0 || quantity > limit) {
    return std::unexpected(FaultError(Fault::UnexpectedParameters,
                                      "quantity " + std::to_string(quantity) + " outside 1.." + std::to_string(limit)));
  }
  // Widened to 32 bits so that the sum cannot wrap. Address 65530 with quantity 6 ends at 0x10000
  // and passes; quantity 7 fails.
  if (uint32_t(address) + quantity > 0x10000) {
    return std::unexpected(FaultError(Fault::UnexpectedParameters, "address " + std::to_string(address) +
                                                                       " + quantity " + std::to_string(quantity) +
                                                                       " runs past 65535"));
  }
  return {};
}

std::string hex2(uint8_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // For example, 0x83 gives "0x83", with upper-case digits.
  return std::string("0x") + kDigits[v >> 4] + kDigits[v & 0xF];
}

// Exception answers and foreign function codes, common to every answer.
Status checkFunction(std::span<const uint8_t> request, std::span<const uint8_t> answer) {
  if (answer.empty()) return std::unexpected(FaultError(Fault::ShortFrame, "empty answer"));
  // An exception answer repeats the request's function code with the top bit set and carries one
  // code byte, which becomes the exception's error text.
  if (answer[0] == (request[0] | 0x80)) {
    if (answer.size() < 2) return std::unexpected(FaultError(Fault::ShortFrame, "exception without code"));
    return std::unexpected(ExceptionError(answer[1]));
  }
  if (answer[0] != request[0]) {
    return std::unexpected(
        FaultError(Fault::ProtocolError, "function " + hex2(answer[0]) + " in answer to " + hex2(request[0])));
  }
  return {};
}

// The data bytes of a read answer, after the byte count was checked against the quantity asked.
Result<std::span<const uint8_t>> readData(std::span<const uint8_t> request, std::span<const uint8_t> answer,
                                          size_t want) {
  if (auto st = checkFunction(request, answer); !st) return std::unexpected(st.error());
  if (answer.size() < 2) return std::unexpected(FaultError(Fault::ShortFrame, "no byte count"));
  // The count byte must match exactly what the requested quantity implies; extra or missing data
  // bytes are then reported separately.
  if (answer[1] != want) {
    return std::unexpected(FaultError(Fault::ProtocolError, "byte count " + std::to_string(answer[1]) +
                                                                ", expected " + std::to_string(want)));
  }
  if (answer.size() < 2 + want) return std::unexpected(FaultError(Fault::ShortFrame, "data cut off"));
  if (answer.size() > 2 + want) return std::unexpected(FaultError(Fault::ProtocolError, "trailing bytes"));
  return answer.subspan(2, want);
}

}  // namespace

Result<std::vector<uint8_t>> ReadRequest(Function function, uint16_t address, uint16_t quantity) {
  uint16_t limit = isBitRead(function) ? kMaxReadBits : kMaxReadRegisters;
  if (auto st = checkRange(address, quantity, limit); !st) return std::unexpected(st.error());
  std::vector<uint8_t> pdu{static_cast<uint8_t>(function)};
  put16(pdu, address);
  put16(pdu, quantity);
  return pdu;
}

std::vector<uint8_t> WriteSingleCoilRequest(uint16_t address, bool on) {
  std::vector<uint8_t> pdu{static_cast<uint8_t>(Function::WriteSingleCoil)};
  put16(pdu, address);
  put16(pdu, on ? 0xFF00 : 0x0000);
  return pdu;
}

std::vector<uint8_t> WriteSingleRegisterRequest(uint16_t address, uint16_t value) {
  std::vector<uint8_t> pdu{static_cast<uint8_t>(Function::WriteSingleRegister)};
  put16(pdu, address);
  put16(pdu, value);
  return pdu;
}

Result<std::vector<uint8_t>> WriteMultipleRegistersRequest(uint16_t address, std::span<const uint16_t> values) {
  // Checked before the cast below, because a larger count would be truncated to 16 bits and could
  // pass the range check.
  if (values.size() > kMaxWriteRegisters) {
    return std::unexpected(FaultError(Fault::UnexpectedParameters, std::to_string(values.size()) +
                                                                       " registers, at most 123 per write"));
  }
  auto quantity = static_cast<uint16_t>(values.size());
  if (auto st = checkRange(address, quantity, kMaxWriteRegisters); !st) return std::unexpected(st.error());
  std::vector<uint8_t> pdu{static_cast<uint8_t>(Function::WriteMultipleRegisters)};
  put16(pdu, address);
  put16(pdu, quantity);
  // The byte count that follows the quantity field is two bytes per register.
  pdu.push_back(static_cast<uint8_t>(quantity * 2));
  for (uint16_t v : values) put16(pdu, v);
  return pdu;
}

std::optional<size_t> AnswerPduLength(std::span<const uint8_t, kAnswerHeadBytes> head) {
  uint8_t fn = head[0];
  // An exception answer is always the function byte plus one code byte.
  if (fn & 0x80) return 2;
  switch (static_cast<Function>(fn)) {
    case Function::ReadCoils:
    case Function::ReadDiscreteInputs:
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters:
      // A read answer is the function byte, the count byte and that many data bytes; for example,
      // a count of 4 gives 6.
      return 2 + size_t(head[1]);
    case Function::WriteSingleCoil:
    case Function::WriteSingleRegister:
    case Function::WriteMultipleRegisters:
      return 5;
  }
  // Unknown function codes give no length, so the framer cannot size the answer.
  return std::nullopt;
}

Result<std::vector<bool>> ParseBits(std::span<const uint8_t> request, std::span<const uint8_t> answer) {
  uint16_t quantity = get16(request, 3);
  // Bits are packed eight per byte and rounded up; 10 coils take (10 + 7) / 8 = 2 bytes.
  auto data = readData(request, answer, (quantity + 7) / 8);
  if (!data) return std::unexpected(data.error());
  std::vector<bool> bits(quantity);
  // Least significant bit first: bit i sits in byte i / 8 at position i % 8, so coil 2 is mask
  // 0x04 of the first byte.
  for (size_t i = 0; i < quantity; ++i) bits[i] = ((*data)[i / 8] >> (i % 8)) & 1;
  return bits;
}

Result<std::vector<uint16_t>> ParseRegisters(std::span<const uint8_t> request, std::span<const uint8_t> answer) {
  uint16_t quantity = get16(request, 3);
  auto data = readData(request, answer, size_t(quantity) * 2);
  if (!data) return std::unexpected(data.error());
  std::vector<uint16_t> words(quantity);
  for (size_t i = 0; i < quantity; ++i) words[i] = get16(*data, i * 2);
  return words;
}

Status ParseWriteEcho(std::span<const uint8_t> request, std::span<const uint8_t> answer) {
  if (auto st = checkFunction(request, answer); !st) return st;
  if (answer.size() < 5) return std::unexpected(FaultError(Fault::ShortFrame, "write echo cut off"));
  if (answer.size() > 5) return std::unexpected(FaultError(Fault::ProtocolError, "trailing bytes"));
  // Single writes echo address and value, the multiple write echoes address and quantity: in
  // both cases the first five request bytes.
  for (size_t i = 1; i < 5; ++i) {
    // Compares bytes 1 to 4; byte 0 was already checked by checkFunction.
    if (answer[i] != request[i]) return std::unexpected(FaultError(Fault::ProtocolError, "write echo differs"));
  }
  return {};
}

}  // namespace velmora::modbus
