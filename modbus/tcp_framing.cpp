/*
 * Builds Modbus TCP frames and checks answer headers. The MBAP header is written big-endian, then
 * parsed with checks on protocol id and length. Its transaction id is compared with the last one
 * sent to tell a current answer from a stale one or one never requested.
 */
#include "modbus/tcp_framing.h"

#include <algorithm>
#include <string>

#include "modbus/errors.h"
#include "modbus/pdu.h"

namespace velmora::modbus {

std::vector<uint8_t> TcpFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu) {
  // Length counts the unit id plus the PDU, so a 5-byte read request gives 6.
  auto length = static_cast<uint16_t>(pdu.size() + 1);
  // The vector starts zero-filled, so protocol id bytes 2 and 3 stay zero.
  std::vector<uint8_t> frame(kMbapBytes + pdu.size());
  frame[0] = static_cast<uint8_t>(transaction >> 8);
  frame[1] = static_cast<uint8_t>(transaction & 0xFF);
  frame[4] = static_cast<uint8_t>(length >> 8);
  frame[5] = static_cast<uint8_t>(length & 0xFF);
  frame[6] = unit;
  std::copy(pdu.begin(), pdu.end(), frame.begin() + kMbapBytes);
  return frame;
}

Result<MbapHeader> ParseMbap(std::span<const uint8_t, kMbapBytes> bytes) {
  MbapHeader h;
  h.transaction = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  h.protocol = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
  h.length = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  h.unit = bytes[6];
  if (h.protocol != 0) {
    return std::unexpected(FaultError(Fault::UnknownProtocolID, std::to_string(h.protocol)));
  }
  // Length covers the unit id plus the PDU, so 2 (unit and function code) is the least and
  // kMaxPduBytes + 1 the most.
  if (h.length < 2 || h.length > kMaxPduBytes + 1) {
    return std::unexpected(FaultError(Fault::ProtocolError, "length " + std::to_string(h.length)));
  }
  return h;
}

Result<AnswerMatch> MatchTcpAnswer(const MbapHeader& header, uint16_t transaction, uint8_t unit) {
  // Transaction ids wrap at 65536; "older" is anything up to half the range behind.
  auto behind = static_cast<int16_t>(static_cast<uint16_t>(transaction - header.transaction));
  if (behind > 0) return AnswerMatch::Stale;
  if (behind < 0) {
    return std::unexpected(FaultError(Fault::ProtocolError, "transaction id " + std::to_string(header.transaction) +
                                                                " not sent yet"));
  }
  // The unit is checked only for the current transaction; a stale answer is skipped whatever its
  // unit.
  if (header.unit != unit) {
    return std::unexpected(
        FaultError(Fault::BadUnitID, "got " + std::to_string(header.unit) + ", want " + std::to_string(unit)));
  }
  return AnswerMatch::Current;
}

}  // namespace velmora::modbus
