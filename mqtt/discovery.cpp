#include "mqtt/discovery.h"

#include <cmath>
#include <set>
#include <string_view>

#include "core/json.h"
#include "mqtt/availability.h"
#include "mqtt/topics.h"

namespace velmora::mqtt {
namespace {

struct BoolWords {
  const char* on;
  const char* off;
};

// The payload texts of the on/off styles, as the publisher writes them.
BoolWords wordsOf(std::string_view style) {
  if (style == "onoff") return {"on", "off"};
  if (style == "yesno") return {"yes", "no"};
  if (style == "TrueFalse") return {"True", "False"};
  if (style == "truefalse") return {"true", "false"};
  if (style == "enabledisable") return {"enable", "disable"};
  return {"1", "0"};
}

// Any style but none and "10" makes the publisher write a register value as an on/off word:
// a style it does not know as "1" and "0", like a bit.
bool wordStyle(std::string_view style) { return !style.empty() && style != "10"; }

bool isBit(const Parameter& p) { return p.RegType == RegKind::Coil || p.RegType == RegKind::Discrete; }

bool writable(const Parameter& p) {
  if (p.Access != AccessKind::RW) return false;
  if (p.RegType == RegKind::Input || p.RegType == RegKind::Discrete) return false;
  return isBit(p) || p.DataType != DataKind::String;
}

bool hasOptions(const Parameter& p) { return p.Enum && !p.Enum->empty(); }

struct UnitClass {
  const char* unit;
  const char* deviceClass;  // nullptr: the unit alone does not say what is measured
  const char* stateClass;
};

// Only the units Home Assistant accepts for a class get it: a class with a unit it does not
// know makes it refuse statistics for the entity.
constexpr UnitClass kUnits[] = {
    {"°C", "temperature", "measurement"},   {"°F", "temperature", "measurement"},
    {"K", "temperature", "measurement"},    {"%", nullptr, "measurement"},
    {"V", "voltage", "measurement"},        {"mV", "voltage", "measurement"},
    {"A", "current", "measurement"},        {"mA", "current", "measurement"},
    {"W", "power", "measurement"},          {"kW", "power", "measurement"},
    {"Wh", "energy", "total_increasing"},   {"kWh", "energy", "total_increasing"},
    {"MWh", "energy", "total_increasing"},  {"VA", "apparent_power", "measurement"},
    {"var", "reactive_power", "measurement"}, {"Hz", "frequency", "measurement"},
    {"Pa", "pressure", "measurement"},      {"hPa", "pressure", "measurement"},
    {"kPa", "pressure", "measurement"},     {"bar", "pressure", "measurement"},
    {"mbar", "pressure", "measurement"},    {"psi", "pressure", "measurement"},
    {"lx", "illuminance", "measurement"},   {"m³/h", "volume_flow_rate", "measurement"},
    {"ppm", nullptr, "measurement"},
};

const UnitClass* unitClass(std::string_view unit) {
  for (const UnitClass& u : kUnits) {
    if (unit == u.unit) return &u;
  }
  return nullptr;
}

std::string quoted(std::string_view text) {
  core::JsonWriter w;
  w.String(text);
  return w.take();
}

std::string number(double v) {
  core::JsonWriter w;
  w.Real(v);
  return w.take();
}

// Options with their texts made unique (Home Assistant refuses a select with two equal ones).
std::vector<EnumOpt> options(const Parameter& p) {
  std::vector<EnumOpt> out;
  std::set<std::string> seen;
  if (!p.Enum) return out;
  for (const EnumOpt& o : *p.Enum) {
    if (seen.insert(o.T).second) out.push_back(o);
  }
  return out;
}

// An option's value as the state payload carries it: the poller publishes numbers rounded to
// two decimals, halves away from zero (codec::formatFloat).
double asPublished(double v) {
  const double hundredfold = v * 100;
  return std::isfinite(hundredfold) ? std::round(hundredfold) / 100 : v;
}

// Payload (a number) -> option text. Keyed by the value as published, so an option of 0.125
// is found under the "0.13" that arrives; compared as numbers, so "2" and "2.0" both match 2.
// Of options that publish alike the first one names the state (a later key would win).
std::string textTemplate(const std::vector<EnumOpt>& opts) {
  std::string m = "{% set m = {";
  std::set<double> keys;
  for (const EnumOpt& o : opts) {
    const double key = asPublished(o.V);
    if (!keys.insert(key).second) continue;
    m += (keys.size() > 1 ? ", " : "") + number(key) + ": " + quoted(o.T);
  }
  return m + "} %}{% set v = value | float(none) %}{{ m[v] if v in m else value }}";
}

// Option text -> the number to write.
std::string valueTemplate(const std::vector<EnumOpt>& opts) {
  std::string m = "{% set m = {";
  for (size_t i = 0; i < opts.size(); ++i) m += (i ? ", " : "") + quoted(opts[i].T) + ": " + quoted(number(opts[i].V));
  return m + "} %}{{ m[value] if value in m else value }}";
}

// A register published as a number is on when it is not zero.
constexpr const char* kNonZeroTemplate = "{{ 'ON' if (value | float(0)) != 0 else 'OFF' }}";

std::string uniqueID(const DiscoveryContext& ctx, const std::string& what) { return "velmora_" + ctx.bridgeID + "_" + what; }

std::string bridgeIdentifier(const DiscoveryContext& ctx) { return "velmora_" + ctx.bridgeID; }

void origin(core::JsonWriter& w, const DiscoveryContext& ctx) {
  w.Key("origin").BeginObject().Key("name").String("velmora");
  if (!ctx.version.empty()) w.Key("sw_version").String(ctx.version);
  w.EndObject();
}

void availability(core::JsonWriter& w, const DiscoveryContext& ctx, int64_t deviceID) {
  w.Key("availability").BeginArray();
  for (const std::string& topic : {BridgeStatusTopic(ctx.base, ctx.bridgeID), DeviceStatusTopic(ctx.base, ctx.bridgeID, deviceID)}) {
    w.BeginObject().Key("topic").String(topic).Key("payload_available").String(kOnline);
    w.Key("payload_not_available").String(kOffline).EndObject();
  }
  w.EndArray().Key("availability_mode").String("all");
}

void deviceEntry(core::JsonWriter& w, const DiscoveryContext& ctx, const Device& d, const DeviceMaker& maker) {
  w.Key("device").BeginObject();
  w.Key("identifiers").BeginArray().String(uniqueID(ctx, "d" + std::to_string(d.ID))).EndArray();
  w.Key("name").String(d.Name);
  if (!maker.manufacturer.empty()) w.Key("manufacturer").String(maker.manufacturer);
  if (!maker.model.empty()) w.Key("model").String(maker.model);
  w.Key("via_device").String(bridgeIdentifier(ctx));
  w.EndObject();
}

void unitKeys(core::JsonWriter& w, const Parameter& p, bool withStateClass) {
  if (p.Unit.empty()) return;
  w.Key("unit_of_measurement").String(p.Unit);
  const UnitClass* u = unitClass(p.Unit);
  if (u == nullptr) return;
  if (u->deviceClass) w.Key("device_class").String(u->deviceClass);
  if (withStateClass) w.Key("state_class").String(u->stateClass);
}

// The range Home Assistant lets a user pick from: the parameter's own when it has one, else
// what the register can hold after scale and offset.
std::pair<double, double> range(const Parameter& p) {
  if (p.VMax > p.VMin) return {p.VMin, p.VMax};
  double lo = 0, hi = 65535;
  switch (p.DataType) {
    case DataKind::Int16: lo = -32768, hi = 32767; break;
    case DataKind::Uint16: break;
    case DataKind::Int32: lo = -2147483648.0, hi = 2147483647.0; break;
    case DataKind::Uint32: hi = 4294967295.0; break;
    default: lo = -1e9, hi = 1e9; break;
  }
  double a = lo * p.Scale + p.Offset, b = hi * p.Scale + p.Offset;
  return a <= b ? std::pair{a, b} : std::pair{b, a};
}

double step(const Parameter& p) {
  if (p.VStep > 0) return p.VStep;
  double s = std::fabs(p.Scale);
  return s > 0 && s < 1 ? s : 1;
}

void componentKeys(core::JsonWriter& w, const std::string& component, const Parameter& p, const std::string& cmdTopic) {
  const BoolWords words = wordsOf(p.MqttBoolStyle);
  // A numeric register with a numeric style publishes its number; anything else its words.
  const bool numericState = !isBit(p) && !wordStyle(p.MqttBoolStyle);
  if (component == "sensor") {
    if (p.DataType == DataKind::String && !isBit(p)) return;
    if (auto opts = options(p); !opts.empty()) {
      w.Key("value_template").String(textTemplate(opts));
      return;
    }
    unitKeys(w, p, true);
  } else if (component == "binary_sensor") {
    w.Key("payload_on").String(words.on).Key("payload_off").String(words.off);
  } else if (component == "switch") {
    w.Key("command_topic").String(cmdTopic);
    w.Key("payload_on").String(words.on).Key("payload_off").String(words.off);
    if (numericState) {
      w.Key("value_template").String(kNonZeroTemplate);
      w.Key("state_on").String("ON").Key("state_off").String("OFF");
    } else {
      w.Key("state_on").String(words.on).Key("state_off").String(words.off);
    }
  } else if (component == "number") {
    auto [lo, hi] = range(p);
    w.Key("command_topic").String(cmdTopic);
    w.Key("min").Real(lo).Key("max").Real(hi).Key("step").Real(step(p));
    w.Key("mode").String(p.Widget == "slider" ? "slider" : "box");
    unitKeys(w, p, false);
  } else if (component == "select") {
    auto opts = options(p);
    w.Key("command_topic").String(cmdTopic);
    w.Key("options").BeginArray();
    for (const EnumOpt& o : opts) w.String(o.T);
    w.EndArray();
    w.Key("value_template").String(textTemplate(opts));
    w.Key("command_template").String(valueTemplate(opts));
  }
}

}  // namespace

std::string ComponentOf(const Parameter& p) {
  const bool onOff = isBit(p) || wordStyle(p.MqttBoolStyle);
  if (!writable(p)) return onOff ? "binary_sensor" : "sensor";
  // A state published as on/off words cannot name an option: such a register is a switch
  // with or without a list of options.
  if (onOff || p.Widget == "toggle") return "switch";
  return hasOptions(p) ? "select" : "number";
}

Announcement ParamConfig(const DiscoveryContext& ctx, const Device& d, const DeviceMaker& maker, const Parameter& p) {
  const std::string component = ComponentOf(p);
  const std::string object = "p" + std::to_string(p.ID);
  core::JsonWriter w;
  w.BeginObject();
  w.Key("name").String(p.Name);
  w.Key("unique_id").String(uniqueID(ctx, object));
  w.Key("state_topic").String(fullTopic(ctx.base, d, p));
  componentKeys(w, component, p, fullCmdTopic(ctx.base, d, p));
  availability(w, ctx, d.ID);
  deviceEntry(w, ctx, d, maker);
  origin(w, ctx);
  w.EndObject();
  return {joinTopic({ctx.prefix, component, ctx.bridgeID, object, "config"}), w.take()};
}

Announcement BridgeConfig(const DiscoveryContext& ctx) {
  core::JsonWriter w;
  w.BeginObject();
  w.Key("name").String("Связь с брокером");
  w.Key("unique_id").String(uniqueID(ctx, "bridge"));
  w.Key("state_topic").String(BridgeStatusTopic(ctx.base, ctx.bridgeID));
  w.Key("payload_on").String(kOnline).Key("payload_off").String(kOffline);
  w.Key("device_class").String("connectivity");
  w.Key("entity_category").String("diagnostic");
  w.Key("device").BeginObject();
  w.Key("identifiers").BeginArray().String(bridgeIdentifier(ctx)).EndArray();
  w.Key("name").String("Velmora " + ctx.bridgeID);
  w.Key("manufacturer").String("velmora");
  w.Key("model").String("Modbus ↔ MQTT");
  if (!ctx.version.empty()) w.Key("sw_version").String(ctx.version);
  w.EndObject();
  origin(w, ctx);
  w.EndObject();
  return {joinTopic({ctx.prefix, "binary_sensor", ctx.bridgeID, "bridge", "config"}), w.take()};
}

std::string ConfigFilter(const DiscoveryContext& ctx) { return joinTopic({ctx.prefix, "+", ctx.bridgeID, "+", "config"}); }

std::string HomeAssistantStatusTopic(const DiscoveryContext& ctx) { return joinTopic({ctx.prefix, "status"}); }

}  // namespace velmora::mqtt
