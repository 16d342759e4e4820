// Who this bridge is on a broker it may share with other bridges: its bridge id (by default the
// machine's host name), the client id that follows from it, and the discovery prefix in use.
// Stored texts that are empty stand for these defaults, so older settings need no rewrite.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models.h"

namespace velmora::core {

inline constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";

// The first level under the base topic that holds the bridges' availability topics
// ("<base>/velmora-bridge/<bridge id>/status"). No parameter may publish or listen there, so a
// parameter's topic can never be taken for a bridge's or a device's availability.
inline constexpr const char* kStatusRoot = "velmora-bridge";

// True when a topic relative to the base topic lies in that tree: its first level, after the
// cleaning every topic part gets (white space, then "/" at both ends), is kStatusRoot.
bool InStatusTree(std::string_view relTopic);

// The host name with every character a bridge id may not hold turned into "-"; "velmora" when
// the name cannot be read.
std::string HostBridgeID();

// The stored bridge id without surrounding white space, or HostBridgeID() when that is empty.
std::string BridgeIDOf(const MQTTConfig& c);

// The stored prefix trimmed of white space and "/", or "homeassistant" when that is empty.
std::string DiscoveryPrefixOf(const MQTTConfig& c);

// The client id the broker sees. An empty or old default client id becomes "velmora-<bridge id>"
// once the user has given a bridge id or switched discovery on (two boards must not push each
// other off the broker); otherwise it stays "velmora-bridge", as before.
std::string ClientIDOf(const MQTTConfig& c);

// A bridge id is one topic level and a part of Home Assistant's ids: letters, digits, "_" and
// "-", at most 64. Fails with a Russian text naming the rule; "" passes (the host name is used).
Status CheckBridgeID(std::string_view id);

}  // namespace velmora::core
