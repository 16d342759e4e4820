// Bounds of the configuration records: what a gateway, device, parameter or the broker settings
// may hold so that no row addresses the wrong slave or register, wraps a value on its way to
// the wire, or grows the traffic log and the status text without bound. The API refuses a
// record that breaks one before storing it; the poller leaves such a row from an older database
// unpolled.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models.h"

namespace velmora::core {

// Each returns the first broken bound as an error (ErrorKind::Failed) whose Russian text names
// the field and the allowed range, for example
//   "адрес регистра (address): допустимо от 0 до 65535, получено 70000".
// Records are checked as they will be stored / used: the defaults are applied to a copy first,
// so a raw record and the same record after applyDefaults give the same answer.
Status ValidateGateway(const Gateway& g);
Status ValidateDevice(const Device& d);        // the device's own fields, not d.Params
Status ValidateParameter(const Parameter& p);
Status ValidateMQTTConfig(const MQTTConfig& c);

// A device together with the parameters it is created with: the device's own bounds first,
// then each parameter's, the parameter named by its key ("параметр «t_set»: …").
Status ValidateDeviceWithParams(const Device& d);

// How error texts name a record inside a larger one: a parameter by its key («t_set»), a
// device by its name; by its position (counted from 1) when that text is empty or itself out
// of bounds, so that an error never repeats the text it refuses.
std::string ParameterLabel(const Parameter& p, size_t position);           // "параметр «t_set»"
std::string RecordLabel(const char* kind, const std::string& name, size_t position);  // "устройство «Котёл»"

// The new name of a device or parameter (the rename endpoints): the same cap as every name.
Status ValidateName(std::string_view name);

}  // namespace velmora::core
