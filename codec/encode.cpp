#include "codec/encode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/text.h"
#include "core/json.h"

namespace velmora::codec {
namespace {

uint16_t swapBytes(uint16_t w) { return static_cast<uint16_t>((w << 8) | (w >> 8)); }

bool isLittle(const std::string& order) { return order == "little"; }

double inverseScale(const Parameter& p, double value) {
  const double scale = p.Scale == 0 ? 1 : p.Scale;
  const double shifted = value - p.Offset;
  return shifted / scale;
}

// Whole numbers in digits (the limits people know), anything else as the log lines write it.
std::string numberText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return core::PlainNumber(v);
}

// "значение 70000", and where scale or offset changed it, the register value as well.
std::string valueText(double value, double raw) {
  std::string text = "значение " + numberText(value);
  if (raw != value && !(std::isnan(raw) && std::isnan(value))) text += " (в регистре " + numberText(raw) + ")";
  return text;
}

struct IntRange {
  int64_t low;
  int64_t high;
};

// "значение 9 не помещается в поле маски 0x0070 (0…7)"
Error refusal(double value, double raw, const std::string& what, IntRange range) {
  return Error{valueText(value, raw) + " " + what + " (" + std::to_string(range.low) + "…" +
               std::to_string(range.high) + ")"};
}

// The register value of an integer type: inverse scale and offset, rounded half away from
// zero. A value outside the range is refused rather than saturated or cut, so that a command
// never writes a number other than the one sent.
Result<int64_t> toInteger(const Parameter& p, double value, IntRange range, const std::string& what) {
  const double r = std::round(inverseScale(p, value));
  // Written so that NaN fails too.
  if (!(r >= static_cast<double>(range.low) && r <= static_cast<double>(range.high))) {
    return std::unexpected(refusal(value, r, what, range));
  }
  return static_cast<int64_t>(r);
}

Result<int64_t> typedInteger(const Parameter& p, double value, IntRange range) {
  return toInteger(p, value, range, std::string("вне диапазона ") + Name(p.DataType));
}

std::vector<uint16_t> splitWords(const Parameter& p, uint32_t pattern) {
  auto hi = static_cast<uint16_t>(pattern >> 16);
  auto lo = static_cast<uint16_t>(pattern & 0xFFFF);
  if (isLittle(p.ByteOrder)) hi = swapBytes(hi), lo = swapBytes(lo);
  if (isLittle(p.WordOrder)) return {lo, hi};
  return {hi, lo};
}

std::vector<uint16_t> oneWord(const Parameter& p, int64_t n) {
  const auto w = static_cast<uint16_t>(n & 0xFFFF);
  return {isLittle(p.ByteOrder) ? swapBytes(w) : w};
}

// A float32 register holds the single nearest to the value; values whose nearest single would
// be infinite (from FLT_MAX plus half its last step on), infinities and NaN are refused. Between
// FLT_MAX and that bound the nearest single is FLT_MAX, set here because the cast of a double
// beyond FLT_MAX is undefined.
Result<std::vector<uint16_t>> encodeFloat32(const Parameter& p, double value) {
  const double raw = inverseScale(p, value);
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kBound = kMax + 0x1p103;  // half the gap between FLT_MAX and the next power of two
  if (!(std::fabs(raw) < kBound)) {
    return Fail(valueText(value, raw) + " вне диапазона float32 (-3.4028235e+38…3.4028235e+38)");
  }
  const float single = std::fabs(raw) <= kMax ? static_cast<float>(raw) : static_cast<float>(std::copysign(kMax, raw));
  return splitWords(p, std::bit_cast<uint32_t>(single));
}

// The bits of the field after the shift; the shift count is read as unsigned, as decoding does,
// so negative counts and counts of 16 and more leave no field.
uint16_t fieldBits(const Parameter& p) {
  const auto count = static_cast<uint32_t>(p.BitShift);
  return count >= 16 ? 0 : static_cast<uint16_t>(p.BitMask >> count);
}

// What the field can hold as decoding reads it: an "int16" field is a signed number as wide as
// the field, any other an unsigned one.
IntRange fieldRange(const Parameter& p, uint16_t field) {
  const int width = std::bit_width(field);
  if (width == 0) return {0, 0};
  if (p.DataType == DataKind::Int16) return {-(int64_t{1} << (width - 1)), (int64_t{1} << (width - 1)) - 1};
  return {0, field};
}

std::string hex4(uint16_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
  return s;
}

// Rough decimal exponent of a number the parser found out of range: above zero it overflowed,
// at or below zero it underflowed. Only called on text from_chars took whole as a number.
long decimalMagnitude(std::string_view text) {
  constexpr long kCap = 100000;  // far beyond any double; keeps the sums from overflowing
  auto isDigit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  long magnitude = 0;
  bool nonzero = false;
  for (; isDigit(i); ++i) {
    nonzero = nonzero || text[i] != '0';
    if (nonzero && magnitude < kCap) ++magnitude;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; isDigit(i); ++i) {
      if (!nonzero && text[i] == '0' && magnitude > -kCap) --magnitude;
      nonzero = nonzero || text[i] != '0';
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long exponent = 0;
    for (; isDigit(i); ++i) exponent = std::min(kCap, exponent * 10 + (text[i] - '0'));
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// A decimal number filling the whole text; an overflowing one is not a number (it cannot be
// meant literally), an underflowing one is zero of its sign.
std::optional<double> parseNumber(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes no leading plus; one is allowed when a digit, a point or a letter follows.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc{}) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  if (decimalMagnitude(digits) > 0) return std::nullopt;
  return digits[0] == '-' ? -0.0 : 0.0;
}

}  // namespace

bool CoilPayloadOn(std::string_view payload) {
  const std::string s = core::ToLower(core::TrimSpace(payload));
  return s == "1" || s == "on" || s == "true" || s == "yes" || s == "enable" || s == "вкл";
}

Result<double> ParseRegisterPayload(std::string_view payload) {
  const std::string_view trimmed = core::TrimSpace(payload);
  if (auto number = parseNumber(trimmed)) return *number;
  const std::string s = core::ToLower(trimmed);
  if (s == "on" || s == "true" || s == "yes" || s == "enable" || s == "вкл") return 1.0;
  if (s == "off" || s == "false" || s == "no" || s == "disable" || s == "выкл") return 0.0;
  return Fail("не распознан payload " + core::Quote(payload));
}

Result<std::vector<uint16_t>> encodeWrite(const Parameter& parameter, double value) {
  const DataKind type = parameter.DataType;
  if (type == DataKind::Int16 || type == DataKind::Uint16) {
    const IntRange range = type == DataKind::Int16 ? IntRange{-32768, 32767} : IntRange{0, 65535};
    auto n = typedInteger(parameter, value, range);
    if (!n) return std::unexpected(n.error());
    return oneWord(parameter, *n);
  }
  if (type == DataKind::Int32 || type == DataKind::Uint32) {
    const IntRange range = type == DataKind::Int32 ? IntRange{INT32_MIN, INT32_MAX} : IntRange{0, UINT32_MAX};
    auto n = typedInteger(parameter, value, range);
    if (!n) return std::unexpected(n.error());
    return splitWords(parameter, static_cast<uint32_t>(*n & 0xFFFFFFFF));
  }
  if (type == DataKind::Float32) return encodeFloat32(parameter, value);
  return Fail("запись для типа " + core::Quote(Name(type)) + " не поддержана");
}

uint16_t FixedOnOffWord(const Parameter& parameter, double value) {
  return value == 0 ? parameter.WriteOff : parameter.WriteOn;
}

Result<uint16_t> MergeMaskedField(const Parameter& parameter, double value, uint16_t current) {
  const uint16_t field = fieldBits(parameter);
  const IntRange range = fieldRange(parameter, field);
  const std::string what = "не помещается в поле маски " + hex4(parameter.BitMask);
  auto n = toInteger(parameter, value, range, what);
  if (!n) return std::unexpected(n.error());
  // Two's complement cut to the field's width; a mask with gaps cannot hold every number of
  // its range.
  const auto pattern = static_cast<uint16_t>(*n & ((int64_t{1} << std::bit_width(field)) - 1));
  if ((pattern & ~field) != 0) return std::unexpected(refusal(value, static_cast<double>(*n), what, range));
  const bool little = isLittle(parameter.ByteOrder);
  const uint16_t word = little ? swapBytes(current) : current;
  const auto shifted = field == 0 ? uint16_t{0} : static_cast<uint16_t>(pattern << parameter.BitShift);
  const auto merged = static_cast<uint16_t>((word & ~parameter.BitMask) | (shifted & parameter.BitMask));
  return little ? swapBytes(merged) : merged;
}

}  // namespace velmora::codec
