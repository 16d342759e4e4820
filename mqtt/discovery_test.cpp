/*
 * Checks the discovery configs that ParamConfig builds. One table-driven test runs parameters of
 * each register kind, access, widget, style, unit and option list through ComponentOf and the JSON
 * payload. It compares the keys each case lists, plus the topic, unique_id and state_topic. A
 * second test checks a number's derived range and step, the device entry and the availability
 * list.
 */
#include "mqtt/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::mqtt {
namespace {

using nlohmann::json;

// Defaults are applied here, once; the lambdas below change fields afterwards with no second
// applyDefaults. PKey "k<id>" is the last part of the state and command topics the cases expect.
Parameter param(int64_t id, RegKind reg, AccessKind access, const char* widget) {
  Parameter p;
  p.ID = id;
  p.PKey = "k" + std::to_string(id);
  p.Name = "Параметр";
  p.RegType = reg;
  p.Access = access;
  p.Widget = widget;
  p.applyDefaults();
  return p;
}

// Prefix, base topic, bridge id and version: expected topics start with "homeassistant/" or
// "home/", and ids with "velmora_board-1_".
const DiscoveryContext kCtx{"homeassistant", "home", "board-1", "2025-01-01 00:00:00"};

// Id 7 appears in the device identifier "velmora_board-1_d7" and the device status topic; "boiler"
// is the topic part between the base and the parameter key.
Device device() {
  Device d;
  d.ID = 7;
  d.Name = "Котёл";
  d.MqttPrefix = "boiler";
  d.applyDefaults();
  return d;
}

// One row per way a parameter can look to Home Assistant: the component and the keys that
// carry its states and commands.
TEST(Discovery, ComponentAndPayloadsFollowWidgetAccessAndStyle) {
  // Each lambda takes the parameter by value and returns the changed copy (the comma operator
  // yields p), so the calls nest.
  auto withStyle = [](Parameter p, const char* style) { return p.MqttBoolStyle = style, p; };
  auto withEnum = [](Parameter p) {
    // The repeated text "Авто" tests option dedup. 0 and 0.001 both publish as "0", which tests
    // key dedup.
    p.Enum = std::vector<EnumOpt>{{0, "Выкл"}, {2, "Авто"}, {2.5, "Авто"}, {0.125, "Мин"}, {0.001, "Почти 0"}};
    return p;
  };
  auto withUnit = [](Parameter p, const char* unit) { return p.Unit = unit, p; };
  struct Case {
    const char* what;
    Parameter p;
    const char* component;
    json expect;  // keys that must hold exactly these values
  };
  const Case cases[] = {
      {"read-only number with °C", withUnit(param(1, RegKind::Input, AccessKind::R, "value"), "°C"), "sensor",
       {{"unit_of_measurement", "°C"}, {"device_class", "temperature"}, {"state_class", "measurement"}}},
      {"unit that names no class", withUnit(param(2, RegKind::Holding, AccessKind::R, "value"), "мс"), "sensor",
       {{"unit_of_measurement", "мс"}}},
      {"discrete input", param(3, RegKind::Discrete, AccessKind::R, "value"), "binary_sensor",
       {{"payload_on", "1"}, {"payload_off", "0"}}},
      {"read-only register with words", withStyle(param(4, RegKind::Holding, AccessKind::R, "value"), "onoff"),
       "binary_sensor", {{"payload_on", "on"}, {"payload_off", "off"}}},
      {"read-only register with a style the publisher does not know",
       withStyle(param(7, RegKind::Holding, AccessKind::R, "value"), "Yes/No"), "binary_sensor",
       {{"payload_on", "1"}, {"payload_off", "0"}}},
      {"coil toggle", withStyle(param(5, RegKind::Coil, AccessKind::RW, "toggle"), "truefalse"), "switch",
       {{"command_topic", "home/boiler/k5/set"}, {"payload_on", "true"}, {"state_off", "false"}}},
      {"register toggle publishing numbers", param(6, RegKind::Holding, AccessKind::RW, "toggle"), "switch",
       {{"payload_on", "1"}, {"payload_off", "0"}, {"state_on", "ON"}}},
      {"slider", withUnit(param(8, RegKind::Holding, AccessKind::RW, "slider"), "%"), "number",
       {{"mode", "slider"}, {"min", 0}, {"max", 65535}, {"step", 1}, {"unit_of_measurement", "%"}}},
      // The value template maps the state as published ("0.13" for 0.125: two decimals) to
      // the text, the command template the chosen text to the number the bridge writes; a
      // repeated text keeps its first value, a state published alike ("0" for 0.001) its
      // first text.
      {"select", withEnum(param(9, RegKind::Holding, AccessKind::RW, "select")), "select",
       {{"options", {"Выкл", "Авто", "Мин", "Почти 0"}},
        {"command_topic", "home/boiler/k9/set"},
        {"value_template", R"({% set m = {0: "Выкл", 2: "Авто", 0.13: "Мин"} %})"
                           R"({% set v = value | float(none) %}{{ m[v] if v in m else value }})"},
        {"command_template", R"({% set m = {"Выкл": "0", "Авто": "2", "Мин": "0.125", "Почти 0": "0.001"} %})"
                             R"({{ m[value] if value in m else value }})"}}},
      {"register with options publishing words", withStyle(withEnum(param(10, RegKind::Holding, AccessKind::RW, "select")), "onoff"),
       "switch", {{"payload_on", "on"}, {"payload_off", "off"}, {"state_on", "on"}, {"state_off", "off"}}},
  };
  // Only the keys a case lists are compared; any other key in the payload may hold anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ComponentOf(c.p), c.component);
    Announcement a = ParamConfig(kCtx, device(), {"Acme", "B-1"}, c.p);
    EXPECT_EQ(a.topic, "homeassistant/" + std::string(c.component) + "/board-1/p" + std::to_string(c.p.ID) + "/config");
    json got = json::parse(a.payload);
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(got[key], value) << key << " in " << a.payload;
    EXPECT_EQ(got["unique_id"], "velmora_board-1_p" + std::to_string(c.p.ID));
    EXPECT_EQ(got["state_topic"], "home/boiler/k" + std::to_string(c.p.ID));
  }
}

// Int16 at scale 0.1, with no VMin/VMax or VStep set, so range and step are derived from the
// register and the scale.
TEST(Discovery, NumberRangeStepAndDeviceEntry) {
  Parameter p = param(10, RegKind::Holding, AccessKind::RW, "number");
  p.DataType = DataKind::Int16;
  p.Scale = 0.1;
  json got = json::parse(ParamConfig(kCtx, device(), {"Acme", "B-1"}, p).payload);
  // -32768 × 0.1 = -3276.8 and 32767 × 0.1 = 3276.7.
  EXPECT_DOUBLE_EQ(got["min"].get<double>(), -3276.8);
  EXPECT_DOUBLE_EQ(got["max"].get<double>(), 3276.7);
  // |Scale| is below 1, so it becomes the step.
  EXPECT_DOUBLE_EQ(got["step"].get<double>(), 0.1);
  EXPECT_EQ(got["device"], (json{{"identifiers", {"velmora_board-1_d7"}},
                                 {"name", "Котёл"},
                                 {"manufacturer", "Acme"},
                                 {"model", "B-1"},
                                 {"via_device", "velmora_board-1"}}));
  EXPECT_EQ(got["availability_mode"], "all");
  // Bridge status first, device status second; with mode "all" both must report online.
  EXPECT_EQ(got["availability"][0]["topic"], "home/velmora-bridge/board-1/status");
  EXPECT_EQ(got["availability"][1]["topic"], "home/velmora-bridge/board-1/devices/7/status");
  // Without a template the entry names no maker.
  json bare = json::parse(ParamConfig(kCtx, device(), {}, p).payload);
  // An empty DeviceMaker leaves its keys out of the device entry.
  EXPECT_FALSE(bare["device"].contains("manufacturer"));
}

}  // namespace
}  // namespace velmora::mqtt
