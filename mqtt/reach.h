// How far the way to a broker goes: the name lookup, then a TCP connection to each address
// found. Used to name the cause when a connection attempt fails with nothing more specific
// than "failure". Internal to mqtt/.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "mqtt/connfault.h"

namespace velmora::mqtt {

// Blocks for the name lookup and then at most `limit`. Returns the first step that fails
// (NameNotFound, NameLookupFailed, ConnectionRefused, HostUnreachable or HostSilent), or none
// when a TCP connection could be opened (and was closed again at once).
std::optional<ConnFault> ProbeReach(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace velmora::mqtt
