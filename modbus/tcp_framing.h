// Modbus TCP framing: the seven-byte MBAP header (transaction id, protocol id 0, length, unit
// id) in front of the PDU. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace velmora::modbus {

constexpr size_t kMbapBytes = 7;

struct MbapHeader {
  uint16_t transaction = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;  // unit id + PDU
  uint8_t unit = 0;
};

std::vector<uint8_t> TcpFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu);

// Fails with "unknown protocol identifier" (protocol id not 0: the stream is not Modbus TCP or
// has lost its frame boundaries) and "protocol error" for a length that no PDU can have.
Result<MbapHeader> ParseMbap(std::span<const uint8_t, kMbapBytes> bytes);

// Bytes of the whole frame the header belongs to.
inline size_t TcpFrameLength(const MbapHeader& header) { return 6 + size_t(header.length); }

enum class AnswerMatch {
  Current,  // the answer to the request just sent
  Stale,    // an answer to an earlier request that timed out: skip it
};

// Fails with "protocol error" for a transaction id that was never sent and "bad unit id" for an
// answer to our transaction from another unit.
Result<AnswerMatch> MatchTcpAnswer(const MbapHeader& header, uint16_t transaction, uint8_t unit);

}  // namespace velmora::modbus
