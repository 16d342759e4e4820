// Parameter reads: one Modbus read per due parameter, its traffic entry, decoding, the live
// status and publication of the payload when it changed.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "codec/decode.h"
#include "core/text.h"
#include "poller/runner.h"

namespace velmora::poller {
namespace {

constexpr std::array<std::string_view, 16> kDeviceLevelMarkers = {
    "timed out",      "timeout", "illegal",   "device busy", "device failure", "acknowledge",
    "parity",         "gateway", "bad crc",   "short frame", "protocol error", "unit id",
    "exception",      "not enough", "too many",
    "unexpected parameters",  // refused before sending: the parameter's own settings
};

struct BoolStyle {
  std::string_view name, on, off;
};
constexpr std::array<BoolStyle, 5> kBoolStyles = {{
    {"onoff", "on", "off"},
    {"yesno", "yes", "no"},
    {"TrueFalse", "True", "False"},
    {"truefalse", "true", "false"},
    {"enabledisable", "enable", "disable"},
}};

std::string styled(const std::string& style, bool on) {
  for (const BoolStyle& s : kBoolStyles) {
    if (s.name == style) return std::string(on ? s.on : s.off);
  }
  return on ? "1" : "0";
}

uint16_t clampQuantity(int q) { return static_cast<uint16_t>(std::clamp(q, 1, 65535)); }

}  // namespace

std::span<const std::string_view> DeviceLevelMarkers() { return kDeviceLevelMarkers; }

bool isDeviceLevelErr(const Error& error) {
  std::string lower = error.text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view m : kDeviceLevelMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

ModbusEntry gwRunner::newEntry(const Device& dev, const Parameter& par, const char* op, int quantity) const {
  ModbusEntry e;
  e.GatewayID = gw_.ID;
  e.DeviceID = dev.ID;
  e.DeviceName = dev.Name;
  e.SlaveID = dev.SlaveID & 0xFF;
  e.Op = op;
  e.RegType = Name(par.RegType);
  e.Address = par.Address;
  e.Quantity = quantity;
  e.ParamPKey = par.PKey;
  e.ParamName = par.Name;
  return e;
}

Status gwRunner::pollOne(modbus::Client& client, const Device& dev, const Parameter& par) {
  client.SetUnitID(static_cast<uint8_t>(dev.SlaveID & 0xFF));
  const int q = std::max(par.Quantity, 1);
  ModbusEntry entry = newEntry(dev, par, "read", q);
  const auto address = static_cast<uint16_t>(par.Address);
  const bool bits = par.RegType == RegKind::Coil || par.RegType == RegKind::Discrete;
  const auto start = std::chrono::steady_clock::now();

  Result<std::vector<bool>> bitAnswer;
  Result<std::vector<uint16_t>> wordAnswer;
  switch (par.RegType) {
    case RegKind::Coil: bitAnswer = client.ReadCoils(address, clampQuantity(q)); break;
    case RegKind::Discrete: bitAnswer = client.ReadDiscreteInputs(address, clampQuantity(q)); break;
    case RegKind::Input: wordAnswer = client.ReadInputRegisters(address, clampQuantity(q)); break;
    case RegKind::Holding: wordAnswer = client.ReadHoldingRegisters(address, clampQuantity(q)); break;
  }
  entry.DurMs = core::ElapsedMs(start);

  const Error* failure = bits ? (bitAnswer ? nullptr : &bitAnswer.error()) : (wordAnswer ? nullptr : &wordAnswer.error());
  if (failure != nullptr) {
    entry.OK = false;
    entry.Err = failure->text;
    host_.appendTraffic(std::move(entry));
    return readErr(dev, par, *failure);
  }

  entry.OK = true;
  if (bits) {
    for (bool b : *bitAnswer) entry.Values.push_back(b ? 1 : 0);
  } else {
    entry.Values.assign(wordAnswer->begin(), wordAnswer->end());
  }
  host_.appendTraffic(std::move(entry));

  if (bits) {
    if (bitAnswer->empty()) {
      host_.setParamErr(dev.ID, par.ID, "пустой ответ");
      return {};
    }
    bool bit = bitAnswer->front();
    double v = bit ? 1 : 0;
    host_.setParamOK(dev.ID, par.ID, v, bit, codec::BitText(par, bit));
    publish(dev, par, v, bit, true);
    return {};
  }
  if (par.DataType == DataKind::String) {
    std::string s = codec::decodeString(par, *wordAnswer);
    host_.setParamOK(dev.ID, par.ID, 0, false, s);
    host_.publishValue(dev, par, s);
    return {};
  }
  Result<double> v = codec::decodeRegisters(par, *wordAnswer);
  if (!v) {
    host_.setParamErr(dev.ID, par.ID, codec::IsNoData(v.error()) ? "нет данных от котла" : v.error().text);
    return {};
  }
  host_.setParamOK(dev.ID, par.ID, *v, false, codec::ValueText(par, *v));
  publish(dev, par, *v, false, false);
  return {};
}

Status gwRunner::readErr(const Device& dev, const Parameter& par, const Error& error) {
  host_.setParamErr(dev.ID, par.ID, error.text);
  if (isDeviceLevelErr(error)) return {};
  return std::unexpected(error);
}

void gwRunner::publish(const Device& dev, const Parameter& par, double value, bool bit, bool isBit) {
  std::string payload;
  if (isBit) {
    payload = styled(par.MqttBoolStyle, bit);
  } else if (par.MqttBoolStyle.empty() || par.MqttBoolStyle == "10") {
    payload = codec::formatFloat(value);
  } else {
    payload = styled(par.MqttBoolStyle, value != 0);  // NaN != 0 holds: counts as on
  }
  host_.publishValue(dev, par, payload);
}

}  // namespace velmora::poller
