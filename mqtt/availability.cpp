/*
 * Builds the bridge and device status topics under the status root. It also derives a device's
 * availability from the last read outcome of each parameter.
 */
#include "mqtt/availability.h"

#include <algorithm>

#include "core/bridgeid.h"
#include "mqtt/topics.h"

namespace velmora::mqtt {

std::string BridgeStatusTopic(std::string_view base, std::string_view bridgeID) {
  return joinTopic({base, core::kStatusRoot, bridgeID, "status"});
}

std::string DeviceStatusTopic(std::string_view base, std::string_view bridgeID, int64_t deviceID) {
  return joinTopic({base, core::kStatusRoot, bridgeID, "devices", std::to_string(deviceID), "status"});
}

std::optional<bool> DeviceOnline(const Device& device, const std::map<int64_t, bool>& reads) {
  // any covers every entry, including deleted, disabled, read-once parameters and id 0. polled
  // covers only present, enabled parameters that are read repeatedly.
  std::optional<bool> polled, any;
  for (const auto& [id, answered] : reads) {
    any = any.value_or(false) || answered;
    auto p = std::ranges::find(device.Params, id, &Parameter::ID);
    if (p == device.Params.end() || p->ReadOnce || !p->Enabled) continue;
    polled = polled.value_or(false) || answered;
  }
  // Polled parameters win when known: with {1: false, 3: true} and 3 read-once, the result is
  // false. With only {3: true}, it is true.
  return polled ? polled : any;
}

}  // namespace velmora::mqtt
