// Where the bridge and its devices say whether they can be reached. Both topics lie in the
// tree "<base>/velmora-bridge/<bridge id>/", which no parameter may use (core/bridgeid.h), and
// carry the retained texts "online" and "offline".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::mqtt {

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";

// "<base>/velmora-bridge/<bridge id>/status": "online" from every connection, "offline" as the
// connection's last will and before a disconnect.
std::string BridgeStatusTopic(std::string_view base, std::string_view bridgeID);

// "<base>/velmora-bridge/<bridge id>/devices/<device id>/status": follows the device's reads.
std::string DeviceStatusTopic(std::string_view base, std::string_view bridgeID, int64_t deviceID);

}  // namespace velmora::mqtt
