#include "codec/decode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/text.h"

namespace velmora::codec {
namespace {

uint16_t swapBytes(uint16_t w) { return static_cast<uint16_t>((w << 8) | (w >> 8)); }

bool isLittle(const std::string& order) { return order == "little"; }

double effectiveScale(double scale) { return scale == 0 ? 1 : scale; }

// Kept as two statements so that no compiler fuses them into one rounding step.
double applyScale(double raw, const Parameter& p) {
  const double scaled = raw * effectiveScale(p.Scale);
  return scaled + p.Offset;
}

// The shift count is read as unsigned: negative counts are huge and, like counts of 16 and
// more, shift every bit of a 16-bit word out.
uint16_t shiftRight16(uint16_t w, int32_t shift) {
  const auto count = static_cast<uint32_t>(shift);
  return count >= 16 ? 0 : static_cast<uint16_t>(w >> count);
}

uint16_t maskedField(uint16_t w, const Parameter& p) {
  return shiftRight16(static_cast<uint16_t>(w & p.BitMask), p.BitShift);
}

// A masked "int16" field is a signed number as wide as the mask after the shift.
int32_t signedField(uint16_t field, const Parameter& p) {
  const int width = std::bit_width(shiftRight16(p.BitMask, p.BitShift));
  if (width == 16) return static_cast<int16_t>(field);
  if (width >= 1 && (field >> (width - 1)) & 1) return int32_t{field} - (int32_t{1} << width);
  return field;
}

Result<double> decode16(const Parameter& p, uint16_t w) {
  if (isLittle(p.ByteOrder)) w = swapBytes(w);
  if (p.HasInvalidValue) {
    if (w == p.InvalidValue) return std::unexpected(errNoData());
    if (p.BitMask != 0 && maskedField(w, p) == p.InvalidValue) return std::unexpected(errNoData());
  }
  double raw = 0;
  const bool isSigned = p.DataType == DataKind::Int16;
  if (p.BitMask == 0) {
    raw = isSigned ? static_cast<int16_t>(w) : w;
  } else {
    const uint16_t field = maskedField(w, p);
    raw = isSigned ? signedField(field, p) : field;
  }
  return applyScale(raw, p);
}

Result<double> decode32(const Parameter& p, std::span<const uint16_t> words) {
  if (words.size() < 2) {
    return Fail(std::string("для ") + Name(p.DataType) + " нужно 2 регистра, получено " +
                std::to_string(words.size()));
  }
  uint16_t a = words[0];
  uint16_t b = words[1];
  if (isLittle(p.ByteOrder)) a = swapBytes(a), b = swapBytes(b);
  const uint32_t pattern = isLittle(p.WordOrder) ? (uint32_t{b} << 16) | a : (uint32_t{a} << 16) | b;
  double raw = 0;
  if (p.DataType == DataKind::Int32) {
    raw = static_cast<int32_t>(pattern);
  } else if (p.DataType == DataKind::Uint32) {
    raw = pattern;
  } else {
    raw = std::bit_cast<float>(pattern);
  }
  return applyScale(raw, p);
}

// The shortest digits that read back as y, written out without an exponent. Digits past the
// shortest ones are zeros, not the exact binary expansion (1e21 after rounding gives
// 999999999999999900000).
std::string plainDecimal(double y) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, y, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX"
  const size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp = sci.substr(e + 1);
  std::from_chars(exp.data() + (exp[0] == '+'), exp.data() + exp.size(), exponent);

  std::string out = negative ? "-" : "";
  const int intDigits = exponent + 1;  // digits before the point
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-intDigits), '0');
    out += digits;
  } else if (static_cast<size_t>(intDigits) >= digits.size()) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out += digits.substr(0, intDigits);
    out += '.';
    out += digits.substr(intDigits);
  }
  return out;
}

std::optional<std::string_view> findOption(const Parameter& p, double v) {
  if (!p.Enum) return std::nullopt;
  for (const EnumOpt& opt : *p.Enum) {
    if (opt.V == v) return opt.T;
  }
  return std::nullopt;
}

std::string withUnit(std::string text, const Parameter& p) {
  if (!p.Unit.empty()) text += ' ' + p.Unit;
  return text;
}

}  // namespace

const Error& errNoData() {
  static const Error kNoData{"данные ещё не прочитаны / не поддерживается", ErrorKind::NoData};
  return kNoData;
}

bool IsNoData(const Error& error) { return error.kind == ErrorKind::NoData; }

Result<double> decodeRegisters(const Parameter& parameter, std::span<const uint16_t> words) {
  if (words.empty()) return Fail("нет данных");
  switch (parameter.DataType) {
    case DataKind::Int16:
    case DataKind::Uint16: return decode16(parameter, words[0]);
    case DataKind::Int32:
    case DataKind::Uint32:
    case DataKind::Float32: return decode32(parameter, words);
    case DataKind::String: break;  // text, not a number: decodeString
  }
  return Fail("неизвестный тип данных " + core::Quote(Name(parameter.DataType)));
}

std::string decodeString(const Parameter& parameter, std::span<const uint16_t> words) {
  const bool little = isLittle(parameter.ByteOrder);
  std::string text;
  text.reserve(words.size() * 2);
  for (uint16_t w : words) {
    if (little) w = swapBytes(w);
    for (const auto byte : {static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w & 0xFF)}) {
      if (byte >= 32 && byte <= 126) text += static_cast<char>(byte);
    }
  }
  // Only printable ASCII is left, so the one white space to trim is the blank.
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string formatFloat(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  const double hundredfold = x * 100;
  // Past about 1.8e306 the product overflows; such numbers have no fraction to round.
  double y = x;
  if (std::isfinite(hundredfold)) {
    const double rounded = std::round(hundredfold);
    y = rounded / 100;
  }
  if (y == 0) return "0";
  return plainDecimal(y);
}

std::string ValueText(const Parameter& parameter, double v) {
  if (auto option = findOption(parameter, v)) return std::string(*option);
  return withUnit(formatFloat(v), parameter);
}

std::string BitText(const Parameter& parameter, bool bit) {
  if (auto option = findOption(parameter, bit ? 1 : 0)) return std::string(*option);
  return withUnit(bit ? "ON" : "OFF", parameter);
}

}  // namespace velmora::codec
