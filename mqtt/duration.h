// How the watchdog writes an outage in its log line: rounded to whole seconds (halves away
// from zero) as hours, minutes and seconds with unit letters, leading zero units left out
// ("45s", "1m0s", "1h2m5s").
#pragma once

#include <chrono>
#include <string>

namespace velmora::mqtt {

std::string formatOutage(std::chrono::nanoseconds outage);

}  // namespace velmora::mqtt
