// Where the bridge and its devices say whether they can be reached. Both topics lie in the
// tree "<base>/velmora-bridge/<bridge id>/", which no parameter may use (core/bridgeid.h), and
// carry the retained texts "online" and "offline".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/models.h"

namespace velmora::mqtt {

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";

// "<base>/velmora-bridge/<bridge id>/status": "online" from every connection, "offline" as the
// connection's last will and before a disconnect.
std::string BridgeStatusTopic(std::string_view base, std::string_view bridgeID);

// "<base>/velmora-bridge/<bridge id>/devices/<device id>/status": follows the device's reads.
std::string DeviceStatusTopic(std::string_view base, std::string_view bridgeID, int64_t deviceID);

// Whether a device is reachable, from whether the last read of each of its parameters was
// answered (parameter id -> answered; ids it no longer has may be among them). Online while
// any polled parameter's last read was answered, so one register the device never answers
// does not make it flicker; offline once every one went unanswered. Parameters read once per
// connection are not read again when the device falls silent: they count only while nothing
// is known of the others. nullopt: nothing known yet.
std::optional<bool> DeviceOnline(const Device& device, const std::map<int64_t, bool>& reads);

}  // namespace velmora::mqtt
