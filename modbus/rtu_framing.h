// RTU framing: unit id + PDU + CRC-16/MODBUS (low byte first). Used on serial lines and on TCP
// streams to serial converters. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace velmora::modbus {

constexpr size_t kRtuHeadBytes = 3;      // unit id, function code, byte count / exception code
constexpr size_t kMinRtuFrameBytes = 4;  // unit id, function code, CRC
constexpr size_t kMaxRtuFrameBytes = 256;

uint16_t Crc16(std::span<const uint8_t> bytes);

std::vector<uint8_t> RtuFrame(uint8_t unit, std::span<const uint8_t> pdu);

// Length of the whole answer frame judged from its first three bytes. Fails with
// "protocol error" for a function code that cannot answer one of our requests or a byte count
// that makes the frame longer than 256 bytes.
Result<size_t> RtuAnswerLength(std::span<const uint8_t, kRtuHeadBytes> head);

// The PDU inside a complete answer frame. Fails with "short frame" (fewer than four bytes),
// "bad crc", or "bad unit id" (checked after the CRC, so a damaged unit byte reads as bad crc).
Result<std::span<const uint8_t>> RtuAnswerPdu(std::span<const uint8_t> frame, uint8_t unit);

}  // namespace velmora::modbus
