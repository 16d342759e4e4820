/*
 * Rounds an outage to whole seconds, then splits the seconds into hours, minutes and seconds.
 */
#include "mqtt/duration.h"

namespace velmora::mqtt {

std::string formatOutage(std::chrono::nanoseconds outage) {
  using namespace std::chrono;
  bool negative = outage.count() < 0;
  nanoseconds magnitude = negative ? -outage : outage;
  // Adding 500 ms before truncating rounds halves up on the magnitude: 45'500ms becomes 46 s.
  int64_t total = duration_cast<seconds>(magnitude + milliseconds(500)).count();
  int64_t h = total / 3600;
  int64_t m = total / 60 % 60;
  int64_t s = total % 60;
  // -400 ms rounds to 0, giving "0s" with no sign.
  std::string out = negative && total != 0 ? "-" : "";
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace velmora::mqtt
