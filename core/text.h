// Small text helpers shared by every folder: the quoted form of outside text in error and log
// texts, trimming and lower-casing of what people type, register numbers in hexadecimal, and
// elapsed milliseconds for traffic entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// text in double quotes with quotes, backslashes, control characters, invisible code points
// and invalid UTF-8 bytes escaped (\", \\, \n, \x00, \u00a0), so a line stays one readable line
// whatever was sent.
std::string Quote(std::string_view text);

// text without white space (ASCII and Unicode spaces) at either end.
std::string_view TrimSpace(std::string_view text);

// text with ASCII and Cyrillic capitals lower-cased; other bytes unchanged.
std::string ToLower(std::string_view text);

// At least four upper-case hexadecimal digits, no prefix ("00FF", "1A2B3").
std::string Hex4(unsigned value);

// Whole milliseconds since start.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace velmora::core
