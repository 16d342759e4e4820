#include "poller/devhealth.h"

#include "modbus/errors.h"

namespace velmora::poller {
namespace {

using modbus::Fault;

// An exception answer (illegal address, busy, ...) came from the device, so it is there.
constexpr Fault kSilent[] = {
    Fault::Timeout,          Fault::BadCrc,          Fault::ShortFrame,       Fault::ProtocolError,
    Fault::BadUnitID,        Fault::GatewayPathUnavailable, Fault::GatewayTargetNoResponse,
    Fault::ConnectionReset,  Fault::ConnectionClosed, Fault::BrokenPipe,      Fault::NotOpen,
};

}  // namespace

bool DeviceSilent(std::string_view errorText) {
  for (Fault f : kSilent) {
    std::string_view text = modbus::FaultText(f);
    if (!errorText.starts_with(text)) continue;
    std::string_view rest = errorText.substr(text.size());
    if (rest.empty() || rest.starts_with(":")) return true;
  }
  return false;
}

}  // namespace velmora::poller
