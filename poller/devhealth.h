// Whether a failed read says that a device itself is gone (no answer, or no answer that could
// be its own), as opposed to a device that answered with a refusal or a value that did not
// decode. Only the first kind turns the device's availability offline.
#pragma once

#include <string_view>

namespace velmora::poller {

// True for the texts of a time-out, a broken or foreign answer (CRC, short frame, protocol,
// other unit), a Modbus gateway that cannot reach the device, and a connection fault.
bool DeviceSilent(std::string_view errorText);

}  // namespace velmora::poller
