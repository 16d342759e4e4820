// Bounds of the configuration records (provisional: replaced by the full set of checks).
#pragma once

#include "core/error.h"
#include "core/models.h"

namespace velmora::core {

Status ValidateGateway(const Gateway& g);
Status ValidateDevice(const Device& d);
Status ValidateParameter(const Parameter& p);
Status ValidateMQTTConfig(const MQTTConfig& c);

}  // namespace velmora::core
