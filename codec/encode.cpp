#include "codec/encode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "codec/text.h"

namespace velmora::codec {
namespace {

uint16_t swapBytes(uint16_t w) { return static_cast<uint16_t>((w << 8) | (w >> 8)); }

bool isLittle(const std::string& order) { return order == "little"; }

double inverseScale(const Parameter& p, double value) {
  const double scale = p.Scale == 0 ? 1 : p.Scale;
  const double shifted = value - p.Offset;
  return shifted / scale;
}

// Converting an out-of-range double to an integer is undefined in C++, so every edge is
// handled before the cast: NaN gives 0, values past a limit give that limit.
template <class Int>
Int saturate(double r) {
  if (std::isnan(r)) return 0;
  constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<Int>::max());
  if (r <= kLow) return std::numeric_limits<Int>::min();
  if (r >= kHigh) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

int32_t toInt32(const Parameter& p, double value) {
  return saturate<int32_t>(std::round(inverseScale(p, value)));
}

// Round to the nearest single like the FPU does, without the undefined out-of-range cast:
// magnitudes below FLT_MAX plus half its last step round down to FLT_MAX, the rest to infinity.
float toFloat32(double raw) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(raw) || std::fabs(raw) <= kMax) return static_cast<float>(raw);
  constexpr double kHalfStep = 0x1p103;  // half the gap between FLT_MAX and the next power of two
  const float limit = std::fabs(raw) < kMax + kHalfStep ? std::numeric_limits<float>::max()
                                                        : std::numeric_limits<float>::infinity();
  return raw < 0 ? -limit : limit;
}

std::vector<uint16_t> splitWords(const Parameter& p, uint32_t pattern) {
  auto hi = static_cast<uint16_t>(pattern >> 16);
  auto lo = static_cast<uint16_t>(pattern & 0xFFFF);
  if (isLittle(p.ByteOrder)) hi = swapBytes(hi), lo = swapBytes(lo);
  if (isLittle(p.WordOrder)) return {lo, hi};
  return {hi, lo};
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
  const std::string s = detail::ToLower(detail::TrimSpace(payload));
  return s == "1" || s == "on" || s == "true" || s == "вкл";
}

Result<double> ParseRegisterPayload(std::string_view payload) {
  const std::string_view trimmed = detail::TrimSpace(payload);
  if (auto number = parseNumber(trimmed)) return *number;
  const std::string s = detail::ToLower(trimmed);
  if (s == "on" || s == "true" || s == "вкл") return 1.0;
  if (s == "off" || s == "false" || s == "выкл") return 0.0;
  return Fail("не распознан payload " + detail::Quote(payload));
}

Result<std::vector<uint16_t>> encodeWrite(const Parameter& parameter, double value) {
  const std::string& type = parameter.DataType;
  // 16-bit words go out as they are: the byte order only describes two-word values on write.
  if (type == "int16" || type == "uint16") {
    return std::vector<uint16_t>{static_cast<uint16_t>(toInt32(parameter, value))};
  }
  if (type == "int32") return splitWords(parameter, static_cast<uint32_t>(toInt32(parameter, value)));
  if (type == "uint32") {
    return splitWords(parameter, saturate<uint32_t>(std::round(inverseScale(parameter, value))));
  }
  if (type == "float32") {
    return splitWords(parameter, std::bit_cast<uint32_t>(toFloat32(inverseScale(parameter, value))));
  }
  return Fail("запись для типа " + detail::Quote(type) + " не поддержана");
}

uint16_t FixedOnOffWord(const Parameter& parameter, double value) {
  return value == 0 ? parameter.WriteOff : parameter.WriteOn;
}

uint16_t MergeMaskedField(const Parameter& parameter, double value, uint16_t current) {
  const auto n = static_cast<uint32_t>(toInt32(parameter, value));
  // Negative counts read as huge unsigned ones; like counts of 32 and more they clear the field.
  const auto count = static_cast<uint32_t>(parameter.BitShift);
  const uint32_t shifted = count >= 32 ? 0 : n << count;
  return static_cast<uint16_t>((current & ~parameter.BitMask) | (shifted & parameter.BitMask));
}

}  // namespace velmora::codec
