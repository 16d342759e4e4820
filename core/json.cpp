/*
 * Builds compact JSON text in one growing string through a chained writer, and formats numbers for
 * log lines. Every value call first runs beforeValue, which puts a comma before each value but the
 * first of its container, using a stack with one flag per open object or array; Key sets a flag so
 * that its value takes no comma. Begin and End calls must pair, since End pops the stack. Strings
 * are escaped by appendJsonString, and reals are formatted by to_chars in fixed or trimmed
 * scientific form.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmora::core {
namespace {

// Removes the leading zeros of an exponent: "1e-07" -> "1e-7", "1e+06" stays for the log form.
std::string trimExponent(std::string text) {
  auto e = text.find('e');
  // Returned as is when there is no exponent or no digit after its sign.
  if (e == std::string::npos || e + 2 >= text.size()) return text;
  size_t digits = e + 2;
  while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  return text;
}

std::string toChars(double value, std::chars_format format) {
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that parse back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  return std::string(buf, end);
}

// Appends text as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already consumed by the escape.
      i += 2;
      continue;
    }
    // Bytes from 0x80 up are copied as they are, so other UTF-8 sequences pass through whole.
    out += static_cast<char>(c);
  }
  out += '"';
}

// The number form of JSON reals: shortest round-trip, exponent below 1e-6 and from 1e21.
std::string jsonReal(double value) {
  double magnitude = std::fabs(value);
  // 0.5 gives "0.5"; 1e-7 gives "1e-07", then "1e-7"; 1e21 gives "1e+21".
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    return toChars(value, std::chars_format::fixed);
  }
  return trimExponent(toChars(value, std::chars_format::scientific));
}

}  // namespace

std::string PlainNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  double magnitude = std::fabs(value);
  // Fixed form from 0.0001 up to below a million; 0.00005 gives "5e-05".
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e6)) {
    // Shortest digits; switch to exponent form when they do not fit below a million.
    std::string fixed = toChars(value, std::chars_format::fixed);
    return fixed;
  }
  std::string sci = toChars(value, std::chars_format::scientific);
  // Exponents keep at least two digits: 1e+06, 1e-05.
  auto e = sci.find('e');
  if (e != std::string::npos && sci.size() - e == 3) sci.insert(e + 2, "0");
  return sci;
}

void JsonWriter::beforeValue() {
  // A member's value follows its key, which already had its comma, so it takes none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // With no container open, top-level values get no comma between them.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    // For [1,2], Int(1) sees true and only clears it, and Int(2) sees false and adds the comma.
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // A closing bracket is not a value, so it skips beforeValue.
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  appendJsonString(out_, key);
  out_ += ':';
  // Key itself runs beforeValue, which puts commas between members.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  beforeValue();
  // 24 bytes hold the longest int64 text, the 20 characters of its minimum.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::Real(double value) {
  // Null runs beforeValue itself, so it must be called before this writer's own beforeValue.
  if (!std::isfinite(value)) return Null();
  beforeValue();
  out_ += jsonReal(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  // The inserted text counts as one value for comma placement.
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace velmora::core
