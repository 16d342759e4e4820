// Home Assistant discovery, availability and bridge ids through the real binary, a real
// mosquitto and a libmodbus slave.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/api_testutil.h"
#include "tests/support/broker.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Home Assistant's documented keys per component (abbreviations not used), the ones a config of
// ours may carry.
const std::set<std::string> kCommon = {"name", "unique_id", "state_topic", "availability", "availability_mode",
                                       "device", "origin", "value_template", "device_class", "entity_category"};
const std::map<std::string, std::set<std::string>> kComponentKeys = {
    {"sensor", {"unit_of_measurement", "state_class"}},
    {"binary_sensor", {"payload_on", "payload_off"}},
    {"switch", {"command_topic", "payload_on", "payload_off", "state_on", "state_off"}},
    {"number", {"command_topic", "min", "max", "step", "mode", "unit_of_measurement"}},
    {"select", {"command_topic", "options", "command_template"}},
};
const std::set<std::string> kRequired = {"unique_id", "state_topic", "availability", "availability_mode", "device"};

BrokerOptions withMessageLog() {
  BrokerOptions options;
  options.logMessages = true;
  return options;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start()) << broker.log();
    watcher = std::make_unique<TopicWatcher>(dir, broker.port());
    ASSERT_TRUE(watcher->WaitSubscribed());
    slave = ModbusSlave::StartTcp();
    ASSERT_TRUE(slave);
    ASSERT_TRUE(bridge.Start()) << bridge.log();
  }

  json mqttSettings(const std::string& id, bool discovery, const std::string& base = "home") {
    return {{"host", "127.0.0.1"}, {"port", broker.port()}, {"baseTopic", base}, {"enabled", true},
            {"bridgeId", id},      {"discovery", discovery}};
  }

  // The last payload of a topic ("" when cleared), or nullopt when nothing came.
  std::optional<std::string> last(const std::string& topic) {
    auto all = watcher->Payloads(topic);
    if (all.empty()) return std::nullopt;
    return all.back() == "(null)" ? "" : all.back();  // how mosquitto_sub prints an empty message
  }
  size_t count(const std::string& topic) { return watcher->Payloads(topic).size(); }
  bool waitLast(const std::string& topic, const std::function<bool(const std::string&)>& ok) {
    return WaitFor([&] { auto v = last(topic); return v && ok(*v); }, 20s);
  }
  bool waitIs(const std::string& topic, const std::string& payload) {
    return waitLast(topic, [&](const std::string& v) { return v == payload; });
  }
  bool waitSet(const std::string& topic) {
    return waitLast(topic, [](const std::string& v) { return !v.empty(); });
  }
  bool waitCleared(const std::string& topic) { return waitIs(topic, ""); }
  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                     "-t", topic, "-m", payload};
    if (retain) argv.push_back("-r");
    Process pub(argv, dir.file("pub.log"));
    pub.Wait(5s);
  }

  // Topic of every message the broker received, by the client id that sent it.
  std::map<std::string, std::set<std::string>> publishedBy() {
    static const std::regex line(R"(Received PUBLISH from (\S+) \(d\d, q\d, r\d, m\d+, '(.*)', \.\.\. \(\d+ bytes\)\))");
    std::map<std::string, std::set<std::string>> out;
    std::istringstream log(broker.log());
    for (std::string text; std::getline(log, text);) {
      std::smatch m;
      if (std::regex_search(text, m, line)) out[m[1]].insert(m[2]);
    }
    return out;
  }

  TempDir dir;
  Broker broker{withMessageLog()};
  std::unique_ptr<TopicWatcher> watcher;
  std::unique_ptr<ModbusSlave> slave;
  Bridge bridge{dir};
};

// The lookup table our select templates open with, `{% set m = {K: V, ...} %}...`: its pairs
// as texts (strings unquoted, numbers as written) and what follows the table. Not a template
// engine: nullopt for a template of any other form.
struct TemplateLookup {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string rest;
};

std::optional<TemplateLookup> lookupOf(const std::string& tmpl) {
  static const std::string open = "{% set m = {", close = "} %}";
  if (!tmpl.starts_with(open)) return std::nullopt;
  size_t at = open.size();
  // A JSON-style string literal or a number, up to the next ':', ',' or '}'.
  auto item = [&]() -> std::optional<std::string> {
    if (at < tmpl.size() && tmpl[at] == '"') {
      size_t end = at + 1;
      while (end < tmpl.size() && tmpl[end] != '"') end += tmpl[end] == '\\' ? 2 : 1;
      if (end >= tmpl.size()) return std::nullopt;
      json text = json::parse(tmpl.substr(at, end + 1 - at), nullptr, false);
      at = end + 1;
      return text.is_string() ? std::optional(text.get<std::string>()) : std::nullopt;
    }
    size_t end = tmpl.find_first_of(":,}", at);
    if (end == std::string::npos || end == at) return std::nullopt;
    std::string number = tmpl.substr(at, end - at);
    at = end;
    return number;
  };
  auto skip = [&](std::string_view sep) { return tmpl.compare(at, sep.size(), sep) == 0 ? (at += sep.size(), true) : false; };
  TemplateLookup out;
  while (!skip(close)) {
    if (!out.pairs.empty() && !skip(", ")) return std::nullopt;
    auto key = item();
    if (!key || !skip(": ")) return std::nullopt;
    auto value = item();
    if (!value) return std::nullopt;
    out.pairs.emplace_back(*key, *value);
  }
  out.rest = tmpl.substr(at);
  return out;
}

// The payload the select's command template sends for a chosen option text.
std::optional<std::string> commandFor(const json& cfg, const std::string& text) {
  auto t = lookupOf(cfg["command_template"].get<std::string>());
  if (!t || t->rest != "{{ m[value] if value in m else value }}") return std::nullopt;
  for (const auto& [key, value] : t->pairs) {
    if (key == text) return value;
  }
  return std::nullopt;
}

// The option text the select's value template makes of a state payload: the payload taken as
// a number (float) and looked up among the numeric keys.
std::optional<std::string> optionFor(const json& cfg, const std::string& state) {
  auto t = lookupOf(cfg["value_template"].get<std::string>());
  if (!t || t->rest != "{% set v = value | float(none) %}{{ m[v] if v in m else value }}") return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(state.c_str(), &end);
  if (state.empty() || *end != '\0') return std::nullopt;
  for (const auto& [key, text] : t->pairs) {
    if (std::strtod(key.c_str(), nullptr) == v) return text;
  }
  return std::nullopt;
}

std::string cfgTopic(const std::string& component, int64_t param) {
  return "homeassistant/" + component + "/b1/p" + std::to_string(param) + "/config";
}

TEST_F(Discovery, ConfigsFollowTheSchemaCarryStatesAcceptCommandsAndFollowEdits) {
  // A config of this bridge id left at the broker by an earlier run, for a parameter gone since.
  publish(cfgTopic("sensor", 999), R"({"name":"old"})", true);
  ASSERT_TRUE(waitSet(cfgTopic("sensor", 999)));
  Call(bridge, "PUT", "/api/mqtt", mqttSettings("b1", true));
  int64_t gw = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"mqttPrefix", "d"}, {"enabled", true},
                                      {"pollSeconds", 1}});
  slave->SetHolding(1, 215);
  struct Row {
    const char* component;
    json body;
    int64_t id = 0;
  };
  std::vector<Row> rows = {
      {"sensor", {{"pkey", "t"}, {"address", 1}, {"scale", 0.1}, {"unit", "°C"}, {"access", "r"}}},
      {"binary_sensor", {{"pkey", "b"}, {"regType", "discrete"}, {"address", 2}, {"access", "r"}}},
      {"switch", {{"pkey", "s"}, {"regType", "coil"}, {"address", 3}, {"access", "rw"}, {"widget", "toggle"},
                  {"mqttBoolStyle", "onoff"}}},
      {"number", {{"pkey", "n"}, {"address", 4}, {"access", "rw"}, {"widget", "number"}, {"vmin", 0}, {"vmax", 50}}},
      {"number", {{"pkey", "sl"}, {"address", 5}, {"access", "rw"}, {"widget", "slider"}}},
      {"select", {{"pkey", "m"}, {"address", 6}, {"access", "rw"}, {"widget", "select"},
                  {"enum", {{{"v", 0}, {"t", "Выкл"}}, {{"v", 2}, {"t", "Авто"}}}}}},
  };
  for (Row& r : rows) {
    r.body["enabled"] = true;
    r.id = AddParam(bridge, dev, r.body);
  }
  std::map<std::string, json> cfgs;  // by pkey
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body.dump());
    std::string topic = cfgTopic(r.component, r.id);
    ASSERT_TRUE(waitSet(topic)) << bridge.log();
    json cfg = json::parse(*last(topic));
    std::set<std::string> allowed = kCommon;
    allowed.insert(kComponentKeys.at(r.component).begin(), kComponentKeys.at(r.component).end());
    for (const auto& [key, value] : cfg.items()) EXPECT_TRUE(allowed.contains(key)) << "unknown key " << key;
    for (const std::string& key : kRequired) EXPECT_TRUE(cfg.contains(key)) << "missing " << key;
    if (allowed.contains("command_topic")) {
      EXPECT_TRUE(cfg.contains("command_topic"));
    }
    EXPECT_EQ(cfg["availability"].size(), 2u);
    EXPECT_EQ(cfg["device"]["via_device"], "velmora_b1");
    cfgs[r.body["pkey"].get<std::string>()] = cfg;
  }
  auto topicOf = [&](const std::string& pkey, const char* key) { return cfgs[pkey][key].get<std::string>(); };
  // The state topics carry the values in the form each config expects; the command topics
  // reach the slave.
  EXPECT_TRUE(waitIs(topicOf("t", "state_topic"), "21.5"));
  EXPECT_TRUE(waitIs(topicOf("b", "state_topic"), cfgs["b"]["payload_off"].get<std::string>()));
  slave->SetDiscrete(2, true);
  EXPECT_TRUE(waitIs(topicOf("b", "state_topic"), cfgs["b"]["payload_on"].get<std::string>()));
  publish(topicOf("n", "command_topic"), "42");
  EXPECT_TRUE(WaitFor([&] { return slave->Holding(4) == 42; }, 10s));
  EXPECT_TRUE(waitIs(topicOf("n", "state_topic"), "42"));
  slave->SetHolding(5, 7);
  EXPECT_TRUE(waitIs(topicOf("sl", "state_topic"), "7"));
  publish(topicOf("s", "command_topic"), cfgs["s"]["payload_on"].get<std::string>());
  EXPECT_TRUE(WaitFor([&] { return slave->Coil(3); }, 10s));
  EXPECT_TRUE(waitIs(topicOf("s", "state_topic"), cfgs["s"]["state_on"].get<std::string>()));
  // The select: its state shows as an option text, and choosing "Авто" sends what the command
  // template makes of it (the bridge takes numbers, not option texts).
  const json& select = cfgs["m"];
  EXPECT_TRUE(waitLast(topicOf("m", "state_topic"), [&](const std::string& v) { return optionFor(select, v) == "Выкл"; }))
      << last(topicOf("m", "state_topic")).value_or("(nothing)") << " with " << select["value_template"];
  auto command = commandFor(select, "Авто");
  ASSERT_TRUE(command) << select["command_template"];
  publish(topicOf("m", "command_topic"), *command);
  EXPECT_TRUE(WaitFor([&] { return slave->Holding(6) == 2; }, 10s));
  EXPECT_TRUE(waitLast(topicOf("m", "state_topic"), [&](const std::string& v) { return optionFor(select, v) == "Авто"; }))
      << last(topicOf("m", "state_topic")).value_or("(nothing)") << " with " << select["value_template"];
  for (const char* text : {"Выкл", "Авто"}) EXPECT_NE(std::ranges::find(select["options"], json(text)), select["options"].end()) << text;

  EXPECT_TRUE(waitCleared(cfgTopic("sensor", 999)));

  // A rename keeps the unique id; a disabled and a deleted parameter lose their configs.
  json renamed = rows[0].body;
  renamed["name"] = "Температура";
  Call(bridge, "PUT", "/api/params/" + std::to_string(rows[0].id), renamed);
  ASSERT_TRUE(waitLast(cfgTopic("sensor", rows[0].id), [](const std::string& v) {
    return v.find("Температура") != std::string::npos;
  }));
  EXPECT_EQ(json::parse(*last(cfgTopic("sensor", rows[0].id)))["unique_id"], cfgs["t"]["unique_id"]);
  json off = rows[1].body;
  off["enabled"] = false;
  Call(bridge, "PUT", "/api/params/" + std::to_string(rows[1].id), off);
  EXPECT_TRUE(waitCleared(cfgTopic("binary_sensor", rows[1].id)));
  Call(bridge, "DELETE", "/api/params/" + std::to_string(rows[4].id));
  EXPECT_TRUE(waitCleared(cfgTopic("number", rows[4].id)));

  // A deleted device takes its configs and its availability topic along.
  int64_t dev2 = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D2"}, {"slaveId", 2}, {"mqttPrefix", "d2"},
                                       {"enabled", true}, {"pollSeconds", 1}});
  int64_t p2 = AddParam(bridge, dev2, {{"pkey", "v"}, {"address", 1}, {"enabled", true}});
  const std::string dev2Status = "home/velmora-bridge/b1/devices/" + std::to_string(dev2) + "/status";
  ASSERT_TRUE(waitSet(cfgTopic("sensor", p2)));
  ASSERT_TRUE(waitIs(dev2Status, "online"));
  Call(bridge, "DELETE", "/api/devices/" + std::to_string(dev2));
  EXPECT_TRUE(waitCleared(cfgTopic("sensor", p2)));
  EXPECT_TRUE(waitCleared(dev2Status));

  // Home Assistant's birth message brings every config again.
  size_t before = count(cfgTopic("select", rows[5].id));
  publish("homeassistant/status", "online");
  EXPECT_TRUE(WaitFor([&] { return count(cfgTopic("select", rows[5].id)) > before; }, 10s));

  // After a restart the same ids come back on the same topics.
  before = count(cfgTopic("sensor", rows[0].id));
  ASSERT_EQ(bridge.Stop(), 0);
  ASSERT_TRUE(bridge.Start());
  ASSERT_TRUE(WaitFor([&] { return count(cfgTopic("sensor", rows[0].id)) > before; }, 20s));
  EXPECT_EQ(json::parse(*last(cfgTopic("sensor", rows[0].id)))["unique_id"], cfgs["t"]["unique_id"]);

  // Switching discovery off removes them all.
  Call(bridge, "PUT", "/api/mqtt", mqttSettings("b1", false));
  for (const Row& r : {rows[0], rows[2], rows[3], rows[5]}) EXPECT_TRUE(waitCleared(cfgTopic(r.component, r.id)));
  EXPECT_TRUE(waitCleared("homeassistant/binary_sensor/b1/bridge/config"));
}

TEST_F(Discovery, DeviceAndBridgeAvailability) {
  Call(bridge, "PUT", "/api/mqtt", mqttSettings("b1", true));
  int64_t gw = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}, {"pollSeconds", 1}});
  AddParam(bridge, dev, {{"pkey", "v"}, {"address", 1}, {"enabled", true}});
  const std::string devTopic = "home/velmora-bridge/b1/devices/" + std::to_string(dev) + "/status";
  const std::string bridgeTopic = "home/velmora-bridge/b1/status";
  EXPECT_TRUE(waitIs(bridgeTopic, "online"));
  EXPECT_TRUE(waitIs(devTopic, "online")) << bridge.log();
  slave->SetAnswering(false);
  EXPECT_TRUE(waitIs(devTopic, "offline"));
  slave->SetAnswering(true);
  EXPECT_TRUE(waitIs(devTopic, "online"));
  // Killed without a word, the bridge is reported offline by the broker (its will).
  bridge.process().Stop(SIGKILL);
  EXPECT_TRUE(waitIs(bridgeTopic, "offline"));
}

// Each board its own bridge id and base topic: the broker's log shows which client sent what.
TEST_F(Discovery, TwoBridgesWriteOnlyTheirOwnTopics) {
  TempDir otherDir;
  Bridge other{otherDir};
  ASSERT_TRUE(other.Start());
  Call(bridge, "PUT", "/api/mqtt", mqttSettings("b1", true, "site1"));
  Call(other, "PUT", "/api/mqtt", mqttSettings("b2", true, "site2"));
  for (const Bridge* b : {&bridge, &other}) {
    int64_t gw = CreateGateway(*b, TcpGateway("G", slave->Port()));
    int64_t dev = CreateDevice(*b, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}, {"pollSeconds", 1}});
    AddParam(*b, dev, {{"pkey", "v"}, {"address", 1}, {"access", "rw"}, {"enabled", true}});
  }
  ASSERT_TRUE(waitIs("site1/velmora-bridge/b1/devices/1/status", "online"));
  ASSERT_TRUE(waitIs("site2/velmora-bridge/b2/devices/1/status", "online"));
  // Both stay connected (distinct client ids) and each config names only its own bridge.
  EXPECT_EQ(Body(bridge.Get("/api/mqtt"))["state"], "online");
  EXPECT_EQ(Body(other.Get("/api/mqtt"))["state"], "online");
  std::map<std::string, json> cfgs;
  for (const std::string id : {"1", "2"}) {
    ASSERT_TRUE(waitSet("homeassistant/number/b" + id + "/p1/config"));
    json cfg = json::parse(*last("homeassistant/number/b" + id + "/p1/config"));
    EXPECT_EQ(cfg.value("unique_id", ""), "velmora_b" + id + "_p1");
    EXPECT_EQ(cfg["availability"][0]["topic"], "site" + id + "/velmora-bridge/b" + id + "/status");
    cfgs[id] = cfg;
  }
  // A command for one board's parameter is written by that board only; Home Assistant's
  // birth message is answered by both, each on its own topics.
  publish("homeassistant/status", "online");
  const int writes = slave->Writes();
  publish(cfgs["1"]["command_topic"].get<std::string>(), "5");
  ASSERT_TRUE(WaitFor([&] { return slave->Holding(1) == 5; }, 10s));
  EXPECT_EQ(slave->Writes(), writes + 1);

  // Stopping one says offline on its topic only.
  ASSERT_EQ(other.Stop(), 0);
  EXPECT_TRUE(waitIs("site2/velmora-bridge/b2/status", "offline"));
  EXPECT_EQ(last("site1/velmora-bridge/b1/status").value_or(""), "online");

  auto sent = publishedBy();
  for (const std::string id : {"1", "2"}) {
    const std::string client = "velmora-b" + id;
    ASSERT_TRUE(sent.contains(client)) << broker.log();
    const std::regex own("site" + id + "/.*|homeassistant/[^/]+/b" + id + "/.*");
    for (const std::string& topic : sent[client]) EXPECT_TRUE(std::regex_match(topic, own)) << client << ": " << topic;
  }
}

}  // namespace
}  // namespace velmora::testing
