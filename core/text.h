// Small text helpers shared by every folder: trimming, the quoted form of outside text in log
// lines, register numbers in hexadecimal, and elapsed milliseconds for traffic entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// Without white space at both ends.
std::string_view TrimSpace(std::string_view text);

// In double quotes with quotes, backslashes and control bytes escaped, so a log line stays one
// line whatever was sent.
std::string Quoted(std::string_view text);

// At least four upper-case hexadecimal digits, no prefix ("00FF", "1A2B3").
std::string Hex4(unsigned value);

// Whole milliseconds since start.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace velmora::core
