#include "mqtt/availability.h"

#include "core/bridgeid.h"
#include "mqtt/topics.h"

namespace velmora::mqtt {

std::string BridgeStatusTopic(std::string_view base, std::string_view bridgeID) {
  return joinTopic({base, core::kStatusRoot, bridgeID, "status"});
}

std::string DeviceStatusTopic(std::string_view base, std::string_view bridgeID, int64_t deviceID) {
  return joinTopic({base, core::kStatusRoot, bridgeID, "devices", std::to_string(deviceID), "status"});
}

}  // namespace velmora::mqtt
