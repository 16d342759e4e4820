/*
 * Builds RTU frames and unpacks answers using a CRC-16 driven by a 256-entry table computed at
 * compile time. The frame length comes from the three-byte head through the PDU length rule.
 * Unpacking checks the CRC before the unit id and returns the PDU as a span into the caller's
 * frame.
 */
#include "modbus/rtu_framing.h"

#include "core/text.h"

#include <array>
#include <string>

#include "modbus/errors.h"
#include "modbus/pdu.h"

namespace velmora::modbus {
namespace {

// Each entry is the reflected CRC of one byte value: eight shift steps, xoring 0xA001 whenever the
// bit shifted out is 1.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrcTable = makeCrcTable();

}  // namespace

uint16_t Crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  // Starts from 0xFFFF, mixes each byte into the low byte, and takes that byte's eight shift steps
  // from the table.
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

std::vector<uint8_t> RtuFrame(uint8_t unit, std::span<const uint8_t> pdu) {
  std::vector<uint8_t> frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  uint16_t crc = Crc16(frame);
  // Low byte first: the test frame 01 03 00 00 00 0A has CRC 0xCDC5 and ends C5 CD.
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

Result<size_t> RtuAnswerLength(std::span<const uint8_t, kRtuHeadBytes> head) {
  auto pduLength = AnswerPduLength(head.subspan<1, kAnswerHeadBytes>());
  if (!pduLength) return std::unexpected(FaultError(Fault::ProtocolError, "unexpected function code in answer"));
  // The total is unit id plus PDU plus two CRC bytes; a read answer with byte count 4 gives 1 + 6
  // + 2 = 9.
  size_t total = 1 + *pduLength + 2;
  if (total > kMaxRtuFrameBytes) {
    return std::unexpected(FaultError(Fault::ProtocolError, "byte count " + std::to_string(head[2]) + " too large"));
  }
  return total;
}

Result<std::span<const uint8_t>> RtuAnswerPdu(std::span<const uint8_t> frame, uint8_t unit) {
  if (frame.size() < kMinRtuFrameBytes) {
    return std::unexpected(FaultError(Fault::ShortFrame, std::to_string(frame.size()) + " bytes"));
  }
  size_t n = frame.size();
  // The received CRC sits in the last two bytes, low byte first.
  uint16_t got = static_cast<uint16_t>(frame[n - 2] | frame[n - 1] << 8);
  uint16_t want = Crc16(frame.first(n - 2));
  if (got != want) return std::unexpected(FaultError(Fault::BadCrc, "got 0x" + core::Hex4(got) + ", want 0x" + core::Hex4(want)));
  if (frame[0] != unit) {
    return std::unexpected(
        FaultError(Fault::BadUnitID, "got " + std::to_string(frame[0]) + ", want " + std::to_string(unit)));
  }
  // Drops the unit id at the front and the two CRC bytes at the end, leaving n - 3 bytes.
  return frame.subspan(1, n - 3);
}

}  // namespace velmora::modbus
