// The build time reported by the version endpoint: the modification time of the running
// program's own file.
#pragma once

#include <string>

namespace velmora::core {

// "YYYY-MM-DD HH:MM:SS" in local time, or "" when the program file cannot be found or read.
// Computed anew at each call.
std::string buildTime();

}  // namespace velmora::core
