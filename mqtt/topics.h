// The topic scheme: every parameter's state topic and command topic, computed from the base
// topic, the device's MQTT prefix, the parameter's key and its own topic overrides. Nothing is
// stored; these are pure functions on texts and cannot fail.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/models.h"

namespace velmora::mqtt {

// Cleans each part (white space, then "/", removed at both ends; inside nothing changes),
// leaves out empty parts and joins the rest with "/". No parts give "".
std::string joinTopic(std::initializer_list<std::string_view> parts);

// The state topic relative to the base topic: the parameter's own topic when it is not empty
// after cleaning, else the device prefix joined with the key.
std::string relTopic(const Device& device, const Parameter& parameter);

// The command topic relative to the base topic: the parameter's own command topic when it is
// not empty after cleaning, else the relative state topic followed by "/set".
std::string relCmdTopic(const Device& device, const Parameter& parameter);

// The same topics with the base topic (MQTTManager::BaseTopic()) in front.
std::string fullTopic(std::string_view base, const Device& device, const Parameter& parameter);
std::string fullCmdTopic(std::string_view base, const Device& device, const Parameter& parameter);

}  // namespace velmora::mqtt
