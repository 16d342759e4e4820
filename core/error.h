// Error values shared by every subsystem: a text for people and a kind for code that must
// tell a few conditions apart (a missing row, the "no data" marker of a register).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmora {

enum class ErrorKind {
  Failed,    // anything else; the text says what
  NotFound,  // a row that was asked for does not exist
  NoData,    // a register holds its "no data" marker
  Conflict,  // the request clashes with stored data (a taken slave address)
  Damaged,   // a database file is not a database or its content is corrupt
  // Outcomes of a command on its way to a device:
  Rejected,     // the payload does not fit the parameter (not recognised, out of range)
  Unavailable,  // the gateway is not connected or its command queue is full
  DeviceError,  // the device answered with an error, or the connection broke during the write
  TimedOut,     // the device did not answer, or the command waited too long to be written
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Failed;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Failed) {
  return std::unexpected<Error>(Error{std::move(text), kind});
}

}  // namespace velmora
