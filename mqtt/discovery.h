// The Home Assistant MQTT discovery configs of the bridge: one retained JSON message per
// enabled parameter, and one for the bridge itself (a connectivity sensor on its availability
// topic, the device every other device is reached through). Pure functions; the announcer
// (mqtt/announcer.h) decides when they are sent and removed.
//
// Topics: "<prefix>/<component>/<bridge id>/p<parameter id>/config" and
// "<prefix>/binary_sensor/<bridge id>/bridge/config". Ids are built from row ids, never from
// names or positions, so they survive restarts, renames and reorders.
#pragma once

#include <string>

#include "core/models.h"

namespace velmora::mqtt {

struct DiscoveryContext {
  std::string prefix;    // discovery prefix, cleaned
  std::string base;      // base topic, cleaned
  std::string bridgeID;
  std::string version;   // the bridge's build, for "origin"
};

// What the device entry shows beyond its name: from the device's template when it has one.
struct DeviceMaker {
  std::string manufacturer;
  std::string model;
};

struct Announcement {
  std::string topic;
  std::string payload;  // JSON
};

// "sensor", "binary_sensor", "switch", "number" or "select" for a parameter (defaults applied):
// read-only values are sensors (binary ones when they publish on/off words or are bits),
// writable toggles and bits switches, writable choices with options selects, other writable
// values numbers.
std::string ComponentOf(const Parameter& parameter);

Announcement ParamConfig(const DiscoveryContext& ctx, const Device& device, const DeviceMaker& maker,
                         const Parameter& parameter);

Announcement BridgeConfig(const DiscoveryContext& ctx);

// The filter that matches every config of this bridge under the prefix (to find stale ones).
std::string ConfigFilter(const DiscoveryContext& ctx);

// Home Assistant's own status topic ("<prefix>/status"): "online" when it (re)starts.
std::string HomeAssistantStatusTopic(const DiscoveryContext& ctx);

}  // namespace velmora::mqtt
