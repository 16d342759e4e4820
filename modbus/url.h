// Connection addresses of the Modbus client: "rtu://<device>", "tcp://host:port" and
// "rtuovertcp://host:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmora::modbus {

enum class Scheme { Rtu, Tcp, RtuOverTcp };

struct Endpoint {
  Scheme scheme = Scheme::Tcp;
  std::string device;  // Rtu
  std::string host;    // Tcp, RtuOverTcp (IPv6 without brackets)
  uint16_t port = 0;
};

// Fails for an unknown scheme, an empty device or host, and a port that is missing, not a
// number or outside 1..65535.
Result<Endpoint> ParseURL(std::string_view url);

}  // namespace velmora::modbus
