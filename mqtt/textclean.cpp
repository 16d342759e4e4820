#include "mqtt/textclean.h"

#include <array>

namespace velmora::mqtt {
namespace {

// Unicode white space beyond ASCII, as UTF-8 (NEL, NBSP, the Z-category spaces).
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space that starts (front) or ends (!front) `text`, 0 when none.
size_t spaceAt(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (isAsciiSpace(front ? text.front() : text.back())) return 1;
  auto matches = [&](std::string_view sp) {
    return front ? text.starts_with(sp) : text.ends_with(sp);
  };
  for (std::string_view sp : kWideSpaces) {
    if (matches(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (size_t n = spaceAt(text, true)) text.remove_prefix(n);
  while (size_t n = spaceAt(text, false)) text.remove_suffix(n);
  return text;
}

std::string_view cleanTopicPart(std::string_view part) {
  part = trimSpace(part);
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  while (!part.empty() && part.back() == '/') part.remove_suffix(1);
  return part;
}

}  // namespace velmora::mqtt
