/*
 * Checks the topic scheme with a table of full state and command topics. Further tests cover the
 * relative forms, joinTopic on empty and slash-only parts, and trimming of Unicode spaces.
 */
#include "mqtt/topics.h"

#include <gtest/gtest.h>

#include "mqtt/textclean.h"

namespace velmora::mqtt {
namespace {

// Inputs are the base, the device prefix, the key and the two overrides; state and command are the
// expected full topics.
struct TopicCase {
  const char* base;
  const char* prefix;
  const char* key;
  const char* ownTopic;
  const char* ownCmdTopic;
  const char* state;
  const char* command;
};

// The worked examples of the topic scheme.
const TopicCase kCases[] = {
    {"home", "zal/ac", "set_temp", "", "", "home/zal/ac/set_temp", "home/zal/ac/set_temp/set"},
    {"", "", "temp", "", "", "temp", "temp/set"},
    {"home", " /zal/ac/ ", "power", "", "", "home/zal/ac/power", "home/zal/ac/power/set"},
    {"home", "zal/ac", "State", "v1/server/devices/discrete_321232/State", "",
     "home/v1/server/devices/discrete_321232/State", "home/v1/server/devices/discrete_321232/State/set"},
    {"home", "zal/ac", "mode", "", "/cmd/ac1/", "home/zal/ac/mode", "home/cmd/ac1"},
    {"home", "zal/ac", "mode", "///", "", "home/zal/ac/mode", "home/zal/ac/mode/set"},
    {"", "a//b", "x", "", "", "a//b/x", "a//b/x/set"},
    // An own topic of slashes and white space only counts as empty.
    {"home", "dev", "k", " // ", "\t/\n", "home/dev/k", "home/dev/k/set"},
    // Wildcards and inner spaces pass unchanged.
    {"b", "r+1", "k#", "", "", "b/r+1/k#", "b/r+1/k#/set"},
};

TEST(TopicsTest, WorkedExamples) {
  for (const TopicCase& c : kCases) {
    // Names the failing row, since all rows run in one test.
    SCOPED_TRACE(std::string("prefix=\"") + c.prefix + "\" key=" + c.key + " own=\"" + c.ownTopic + "\"");
    // A fresh Device and Parameter for each row, so no override carries over from an earlier row.
    Device d;
    d.MqttPrefix = c.prefix;
    Parameter p;
    p.PKey = c.key;
    p.MqttTopic = c.ownTopic;
    p.CommandTopic = c.ownCmdTopic;
    EXPECT_EQ(fullTopic(c.base, d, p), c.state);
    EXPECT_EQ(fullCmdTopic(c.base, d, p), c.command);
  }
}

TEST(TopicsTest, RelativeTopicsLeaveTheBaseOut) {
  Device d;
  d.MqttPrefix = "zal/ac";
  Parameter p;
  p.PKey = "mode";
  p.MqttTopic = "/own/";
  EXPECT_EQ(relTopic(d, p), "own");
  EXPECT_EQ(relCmdTopic(d, p), "own/set");
  p.CommandTopic = "cmd";
  EXPECT_EQ(relCmdTopic(d, p), "cmd");
}

TEST(TopicsTest, JoinCleansEachPartOnce) {
  EXPECT_EQ(joinTopic({}), "");
  EXPECT_EQ(joinTopic({"", " / ", "//"}), "");
  EXPECT_EQ(joinTopic({"a", "", "b"}), "a/b");
  // White space between slashes at an end stays: the two steps run once each.
  EXPECT_EQ(joinTopic({"/ a /"}), " a ");
  // White space goes first, then the slashes: "\t/x/\n" becomes "x".
  EXPECT_EQ(joinTopic({"\t/x/\n", "y"}), "x/y");
  EXPECT_EQ(joinTopic({"\u00A0home\u3000"}), "home");
}

TEST(TopicsTest, CleanPartKeepsTheInside) {
  // Only the ends change; the inner double slash and the space stay.
  EXPECT_EQ(cleanTopicPart("  //a//b c//  "), "a//b c");
  EXPECT_EQ(trimSpace(" \u2028 x \u00A0"), "x");
  // A non-breaking space counts as white space, so the part cleans to empty.
  EXPECT_EQ(cleanTopicPart("\u00A0"), "");
}

}  // namespace
}  // namespace velmora::mqtt
