// The failures of a Modbus request, each with its one fixed text. The poller decides from the
// text alone whether a failure belongs to one device (mark the parameter, go on) or to the
// connection (close and reconnect), so the texts below are part of the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace velmora::modbus {

enum class Fault {
  Timeout,
  IllegalFunction,
  IllegalDataAddress,
  IllegalDataValue,
  ServerDeviceFailure,
  Acknowledge,
  ServerDeviceBusy,
  MemoryParityError,
  GatewayPathUnavailable,
  GatewayTargetNoResponse,
  UnknownException,
  BadCrc,
  ShortFrame,
  ProtocolError,
  BadUnitID,
  UnexpectedParameters,
  UnknownProtocolID,
  ConnectionReset,
  ConnectionClosed,
  BrokenPipe,
  NotOpen,
};

// The fixed text of a fault ("request timed out", "bad crc", ...). For UnknownException the
// text is the prefix "unknown exception code"; use ExceptionError for the full text.
std::string_view FaultText(Fault fault);

// True for faults of one device (the connection stays usable).
bool DeviceLevel(Fault fault);

// The error of a fault; a non-empty detail is appended after ": ".
Error FaultError(Fault fault, std::string_view detail = {});

// The error of an exception answer with the given code: "illegal data address", ...,
// "unknown exception code (7)".
Error ExceptionError(uint8_t code);

// The error of a failed system call during a request: reset, closed and broken connections get
// their fixed texts (no address in them, so a host name can never change how they are
// classified); anything else becomes "<op>: <system text>".
Error IoError(std::string_view op, int err);

// The fault whose fixed text begins `text` (an error text as the client made it, detail and
// all); nullopt for the texts of system calls and of anything outside this table.
std::optional<Fault> FaultOf(std::string_view text);

// The exception code an error text reports: the code of its exception fault, the number in
// "unknown exception code (N)", or 0 when the text is not an exception answer.
uint8_t ExceptionCodeOf(std::string_view text);

// "<system text>" in lower case, as in "connection refused".
std::string SystemText(int err);

}  // namespace velmora::modbus
