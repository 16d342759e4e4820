/*
 * relTopic and relCmdTopic pick an override or derive a topic from the device prefix. The full
 * forms put the base in front through joinTopic, which cleans every part again.
 */
#include "mqtt/topics.h"

#include "mqtt/textclean.h"

namespace velmora::mqtt {

std::string joinTopic(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    std::string_view clean = cleanTopicPart(part);
    // Skipping empty parts prevents doubled separators: {"", "a"} gives "a".
    if (clean.empty()) continue;
    if (!out.empty()) out += '/';
    out += clean;
  }
  return out;
}

std::string relTopic(const Device& device, const Parameter& parameter) {
  std::string_view own = cleanTopicPart(parameter.MqttTopic);
  if (!own.empty()) return std::string(own);
  return joinTopic({device.MqttPrefix, parameter.PKey});
}

std::string relCmdTopic(const Device& device, const Parameter& parameter) {
  std::string_view own = cleanTopicPart(parameter.CommandTopic);
  if (!own.empty()) return std::string(own);
  // Derives from relTopic, so an own state topic also moves the default command topic: "/own/"
  // gives "own/set".
  return joinTopic({relTopic(device, parameter), "set"});
}

std::string fullTopic(std::string_view base, const Device& device, const Parameter& parameter) {
  return joinTopic({base, relTopic(device, parameter)});
}

std::string fullCmdTopic(std::string_view base, const Device& device, const Parameter& parameter) {
  return joinTopic({base, relCmdTopic(device, parameter)});
}

}  // namespace velmora::mqtt
