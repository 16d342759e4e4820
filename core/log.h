// The one logger of the process: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time. Safe to call from any thread.
#pragma once

#include <string_view>

namespace velmora::core {

void Log(std::string_view message);

// Tests capture log lines through this hook; nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

}  // namespace velmora::core
