#include "mqtt/duration.h"

#include <gtest/gtest.h>

#include "mqtt/client.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(FormatOutageTest, RoundsAndDropsLeadingZeroUnits) {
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

TEST(TopicMatchesTest, FiltersWithWildcards) {
  const struct {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b/set", "a/b/set", true},  {"a/b/set", "a/b", false},    {"a/b", "a/b/set", false},
      {"a/+/set", "a/x/set", true},  {"a/+/set", "a/x/y/set", false}, {"+", "a", true},
      {"a/#", "a", true},            {"a/#", "a/b/c", true},       {"#", "a/b", true},
      {"a//b", "a//b", true},        {"a/+/b", "a//b", true},      {"a/b", "A/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace velmora::mqtt
