/*
 * Sets the event-stream headers and reads integer query parameters through one strict decimal
 * parser, which takes only an optional sign followed by digits and clamps out-of-range numbers
 * rather than rejecting them.
 */
#include "api/stream.h"

#include <limits>

namespace velmora::api {

void setStreamHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
}

namespace {

// Optional sign and digits only; anything else is not a number. Overflow saturates.
bool parseSaturating(const std::string& text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text and a bare "+" or "-" are not numbers.
  if (i == text.size()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Digits are still checked after saturation, so a too-long number with a trailing letter is
    // rejected, not clamped.
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (saturated) continue;
    // Accumulated as a negative number so that the smallest value fits.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) {
    out = negative ? kMin : kMax;
  } else if (negative) {
    out = value;
  } else {
    // "9223372036854775808" accumulates to exactly kMin without saturating, and negating kMin
    // would overflow, so it becomes kMax.
    out = value == kMin ? kMax : -value;
  }
  return true;
}

}  // namespace

int64_t queryInt(const httplib::Request& req, const char* name) {
  int64_t value = 0;
  if (!req.has_param(name) || !parseSaturating(req.get_param_value(name), value)) return 0;
  return value;
}

poller::mbFilter parseMbFilter(const httplib::Request& req) {
  return poller::mbFilter{queryInt(req, "gateway"), queryInt(req, "device")};
}

int queryLimit(const httplib::Request& req) {
  int64_t value = 0;
  if (!req.has_param("limit") || !parseSaturating(req.get_param_value("limit"), value) || value <= 0) {
    return kBacklogLimit;
  }
  // Values past INT_MAX clamp to it instead of wrapping in the narrowing cast.
  return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(value);
}

}  // namespace velmora::api
