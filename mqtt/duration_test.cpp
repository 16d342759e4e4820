/*
 * Table test of formatOutage's rounding, carries and sign.
 */
#include "mqtt/duration.h"

#include <gtest/gtest.h>


namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(FormatOutageTest, RoundsAndDropsLeadingZeroUnits) {
  // 59'600ms rounds to 60 s and carries into "1m0s"; -1'500ms rounds its magnitude to 2 s.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},
      {45s, "45s"},
      {45'499ms, "45s"},
      {45'500ms, "46s"},  // halves away from zero
      {59'600ms, "1m0s"},
      {60s, "1m0s"},
      {3725s, "1h2m5s"},
      {3600s, "1h0m0s"},
      {-1'500ms, "-2s"},
  };
  for (const auto& [outage, text] : cases) {
    EXPECT_EQ(formatOutage(outage), text) << outage.count() << " ns";
  }
}

}  // namespace
}  // namespace velmora::mqtt
