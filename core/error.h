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

// A value or the error that took its place. Marked [[nodiscard]] (and the build makes a
// dropped one an error): an outcome that nobody looks at is a failure that nobody hears of.
// Where dropping one is right, the call says so with a cast to void and a comment why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result() = default;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Failed) {
  return std::unexpected<Error>(Error{std::move(text), kind});
}

}  // namespace velmora
