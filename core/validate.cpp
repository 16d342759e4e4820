#include "core/validate.h"

namespace velmora::core {

Status ValidateGateway(const Gateway& g) {
  if (g.TimeoutMs < 0) return Fail("тайм-аут: от 0 мс");
  if (g.ReconnectMs < 0) return Fail("задержка переподключения: от 0 мс");
  return {};
}

Status ValidateDevice(const Device& d) {
  if (d.SlaveID < 1 || d.SlaveID > 247) return Fail("адрес устройства: от 1 до 247");
  return {};
}

Status ValidateParameter(const Parameter& p) {
  bool bits = p.RegType == "coil" || p.RegType == "discrete";
  int most = bits ? 2000 : 125;
  if (p.Address < 0 || p.Address > 65535) return Fail("адрес регистра: от 0 до 65535");
  if (p.Quantity < 1 || p.Quantity > most) return Fail("количество: от 1 до " + std::to_string(most));
  if (p.Address + p.Quantity > 65536) return Fail("адрес + количество: не больше 65536");
  return {};
}

Status ValidateMQTTConfig(const MQTTConfig&) { return {}; }

}  // namespace velmora::core
