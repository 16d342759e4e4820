// The JSON writer used for every answer of the API, the event streams, the backup file and
// the option lists stored in the database. Compact output; "<", ">", "&", U+2028 and U+2029
// are escaped; reals in the shortest form that reads back to the same double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t value);
  JsonWriter& Real(double value);  // NaN and infinities are written as null
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Inserts text that is already JSON (a value written by another writer).
  JsonWriter& Raw(std::string_view json);

  // Room for a text of about this size, so that a large one is not copied while it grows.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  const std::string& str() const { return out_; }
  // The text so far; the writer is left empty and may go on where it was (a text handed on in
  // pieces).
  std::string take() {
    std::string text = std::move(out_);
    out_.clear();
    return text;
  }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> first_;  // one flag per open object or array
  bool afterKey_ = false;
};

// The plain text form of a number in log lines: shortest form, exponent from 1e+06 up and
// below 0.0001 (1e+06, 1e-05).
std::string PlainNumber(double value);

}  // namespace velmora::core
