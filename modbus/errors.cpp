/*
 * Turns each Modbus failure into one fixed error text and reads texts back into faults and
 * exception codes. The poller classifies errors by their text, so these texts are part of the
 * interface. kFaults holds one row per Fault, and row() picks a row by the enum's numeric value.
 * FaultError and ExceptionError build texts from the rows. FaultOf and ExceptionCodeOf reverse
 * them by prefix match, and IoError maps errno values.
 */
#include "modbus/errors.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::modbus {
namespace {

// One table row: the fixed text of a fault, whether it belongs to one device rather than the
// connection, and its Modbus exception code if it has one.
struct FaultRow {
  Fault fault;
  std::string_view text;
  bool deviceLevel;
  uint8_t exceptionCode;  // 0 when the fault is not an exception answer
};

// One row per fault, in the order of the enum.
constexpr std::array<FaultRow, 21> kFaults{{
    {Fault::Timeout, "request timed out", true, 0},
    {Fault::IllegalFunction, "illegal function", true, 0x01},
    {Fault::IllegalDataAddress, "illegal data address", true, 0x02},
    {Fault::IllegalDataValue, "illegal data value", true, 0x03},
    {Fault::ServerDeviceFailure, "server device failure", true, 0x04},
    {Fault::Acknowledge, "request acknowledged", true, 0x05},
    {Fault::ServerDeviceBusy, "server device busy", true, 0x06},
    {Fault::MemoryParityError, "memory parity error", true, 0x08},
    {Fault::GatewayPathUnavailable, "gateway path unavailable", true, 0x0A},
    {Fault::GatewayTargetNoResponse, "gateway target device failed to respond", true, 0x0B},
    {Fault::UnknownException, "unknown exception code", true, 0},
    {Fault::BadCrc, "bad crc", true, 0},
    {Fault::ShortFrame, "short frame", true, 0},
    {Fault::ProtocolError, "protocol error", true, 0},
    {Fault::BadUnitID, "bad unit id", true, 0},
    {Fault::UnexpectedParameters, "unexpected parameters", false, 0},
    {Fault::UnknownProtocolID, "unknown protocol identifier", false, 0},
    {Fault::ConnectionReset, "connection reset by peer", false, 0},
    {Fault::ConnectionClosed, "connection closed by peer", false, 0},
    {Fault::BrokenPipe, "broken pipe", false, 0},
    {Fault::NotOpen, "connection not open", false, 0},
}};

// Indexes by the enum's value, so the table must stay in enum order with exactly one row per
// enumerator; a reordered row would silently give another fault's text.
const FaultRow& row(Fault fault) { return kFaults[static_cast<size_t>(fault)]; }

}  // namespace

std::string_view FaultText(Fault fault) { return row(fault).text; }

bool DeviceLevel(Fault fault) { return row(fault).deviceLevel; }

// For example, FaultError(Fault::BadCrc, "got 3, want 1") gives "bad crc: got 3, want 1". The
// fixed text stays the prefix that FaultOf matches.
Error FaultError(Fault fault, std::string_view detail) {
  std::string text(row(fault).text);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return Error{std::move(text)};
}

// Code 0 is never matched, because the rows use 0 for "no code". Unlisted codes such as 7 give
// "unknown exception code (7)", with the number in decimal.
Error ExceptionError(uint8_t code) {
  for (const auto& r : kFaults) {
    if (r.exceptionCode != 0 && r.exceptionCode == code) return Error{std::string(r.text)};
  }
  return Error{std::string(FaultText(Fault::UnknownException)) + " (" + std::to_string(code) + ")"};
}

// Takes the first row, in table order, whose text begins the error text, so any appended detail is
// ignored.
std::optional<Fault> FaultOf(std::string_view text) {
  for (const auto& r : kFaults) {
    if (text.starts_with(r.text)) return r.fault;
  }
  return std::nullopt;
}

uint8_t ExceptionCodeOf(std::string_view text) {
  std::optional<Fault> fault = FaultOf(text);
  if (!fault) return 0;
  if (*fault != Fault::UnknownException) return row(*fault).exceptionCode;
  // "unknown exception code (N)": the number the slave sent, 1 to 255.
  size_t open = text.find('(');
  unsigned code = 0;
  for (size_t i = open + 1; open != std::string_view::npos && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    code = code * 10 + static_cast<unsigned>(text[i] - '0');
    if (code > 255) return 0;
  }
  return static_cast<uint8_t>(code);
}

std::string SystemText(int err) {
  std::string text = std::strerror(err);
  // The char goes through unsigned char because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reset and broken-pipe errors drop the op prefix so their text is the bare fixed fault text.
// Every other errno becomes "<op>: <system text>", for example "read: " followed by
// SystemText(err).
Error IoError(std::string_view op, int err) {
  switch (err) {
    case ECONNRESET: return FaultError(Fault::ConnectionReset);
    case EPIPE: return FaultError(Fault::BrokenPipe);
    default: return Error{std::string(op) + ": " + SystemText(err)};
  }
}

}  // namespace velmora::modbus
