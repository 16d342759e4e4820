// The Modbus PDU (function code and data, without unit id, CRC or MBAP header): building the
// requests of the seven functions the bridge uses and checking their answers. Pure functions
// over bytes; the framings wrap and unwrap these PDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace velmora::modbus {

enum class Function : uint8_t {
  ReadCoils = 0x01,
  ReadDiscreteInputs = 0x02,
  ReadHoldingRegisters = 0x03,
  ReadInputRegisters = 0x04,
  WriteSingleCoil = 0x05,
  WriteSingleRegister = 0x06,
  WriteMultipleRegisters = 0x10,
};

constexpr size_t kMaxPduBytes = 253;
constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteRegisters = 123;

// Requests. Fail with "unexpected parameters" for a quantity the protocol does not allow (zero,
// more than 2000 bits or 125 registers per read, 123 registers per write) or an address range
// that runs past 65535.
Result<std::vector<uint8_t>> ReadRequest(Function function, uint16_t address, uint16_t quantity);
std::vector<uint8_t> WriteSingleCoilRequest(uint16_t address, bool on);
std::vector<uint8_t> WriteSingleRegisterRequest(uint16_t address, uint16_t value);
Result<std::vector<uint8_t>> WriteMultipleRegistersRequest(uint16_t address, std::span<const uint16_t> values);

// How long the answer PDU is, judged from its first two bytes (function code and byte count or
// exception code). Empty for a function code that cannot answer one of our requests.
constexpr size_t kAnswerHeadBytes = 2;
std::optional<size_t> AnswerPduLength(std::span<const uint8_t, kAnswerHeadBytes> head);

// Answer checks against the request they answer. Each fails with the exception text for an
// exception answer, "protocol error" for another function code, a byte count that does not fit
// the quantity asked or a write echo that differs from the request, and "short frame" when the
// answer is shorter than its own header says.
Result<std::vector<bool>> ParseBits(std::span<const uint8_t> request, std::span<const uint8_t> answer);
Result<std::vector<uint16_t>> ParseRegisters(std::span<const uint8_t> request, std::span<const uint8_t> answer);
Status ParseWriteEcho(std::span<const uint8_t> request, std::span<const uint8_t> answer);

}  // namespace velmora::modbus
