// Fuzzes the checks a Modbus TCP answer goes through: MBAP header, frame length, transaction
// and unit matching, then the PDU checks against a read request and a write request.
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/pdu.h"
#include "modbus/tcp_framing.h"

using namespace velmora::modbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  while (bytes.size() >= kMbapBytes) {
    auto header = ParseMbap(bytes.first<kMbapBytes>());
    if (!header) return 0;
    size_t total = TcpFrameLength(*header);
    if (total > bytes.size()) return 0;
    auto pdu = bytes.subspan(kMbapBytes, total - kMbapBytes);
    bytes = bytes.subspan(total);
    auto match = MatchTcpAnswer(*header, 5, 1);
    if (!match || *match == AnswerMatch::Stale) continue;
    uint16_t quantity = static_cast<uint16_t>(1 + header->length % 125);
    (void)ParseRegisters(*ReadRequest(Function::ReadInputRegisters, 0, quantity), pdu);
    (void)ParseBits(*ReadRequest(Function::ReadDiscreteInputs, 0, static_cast<uint16_t>(quantity * 16)), pdu);
    (void)ParseWriteEcho(*WriteMultipleRegistersRequest(0, std::vector<uint16_t>(2)), pdu);
  }
  return 0;
}
