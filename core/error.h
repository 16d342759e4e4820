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
