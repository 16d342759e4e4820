// Small text helpers shared by decoding and encoding: quoting for error texts, trimming and
// lower-casing of command payloads. Internal to the codec.
#pragma once

#include <string>
#include <string_view>

namespace velmora::codec::detail {

// text in double quotes with quotes, backslashes, control characters, invisible code points
// and invalid UTF-8 bytes escaped (\", \\, \n, \x00, \u00a0).
std::string Quote(std::string_view text);

// text without white space (ASCII and Unicode spaces) at either end.
std::string_view TrimSpace(std::string_view text);

// text with ASCII and Cyrillic capitals lower-cased; other bytes unchanged.
std::string ToLower(std::string_view text);

}  // namespace velmora::codec::detail
