/*
 * Checks topicMatches against a table of filters and topic names: exact levels, "+" for one level,
 * "#" for the rest including its parent level, empty levels and case.
 */
#include "mqtt/client.h"

#include <gtest/gtest.h>

namespace velmora::mqtt {
namespace {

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
  // Each failing case prints its filter and topic, so the row at fault can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace velmora::mqtt
