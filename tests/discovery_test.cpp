// Home Assistant discovery, availability and bridge ids through the real binary, a real
// mosquitto and a libmodbus slave.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <set>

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

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    slave = ModbusSlave::StartTcp();
    ASSERT_TRUE(slave);
    ASSERT_TRUE(watcher.WaitSubscribed());
    ASSERT_TRUE(bridge.Start()) << bridge.log();
  }

  json mqttSettings(const std::string& id, bool discovery) {
    return {{"host", "127.0.0.1"}, {"port", broker.port()}, {"baseTopic", "home"}, {"enabled", true},
            {"bridgeId", id},      {"discovery", discovery}};
  }

  // The last payload of a topic ("" when cleared), or nullopt when nothing came.
  std::optional<std::string> last(const std::string& topic) {
    auto all = watcher.Payloads(topic);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  bool waitLast(const std::string& topic, const std::function<bool(const std::string&)>& ok) {
    return WaitFor([&] { auto v = last(topic); return v && ok(*v); }, 20s);
  }
  bool waitCleared(const std::string& topic) {
    return waitLast(topic, [](const std::string& v) { return v.empty(); });
  }
  void publish(const std::string& topic, const std::string& payload) {
    Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic, "-m", payload},
                dir.file("pub.log"));
    pub.Wait(5s);
  }

  TempDir dir;
  Broker broker;
  std::unique_ptr<ModbusSlave> slave;
  TopicWatcher watcher{dir, broker.port()};
  Bridge bridge{dir};
};

std::string cfgTopic(const std::string& component, int64_t param) {
  return "homeassistant/" + component + "/b1/p" + std::to_string(param) + "/config";
}

TEST_F(Discovery, ConfigsFollowTheSchemaCarryStatesAcceptCommandsAndFollowEdits) {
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
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body.dump());
    std::string topic = cfgTopic(r.component, r.id);
    ASSERT_TRUE(waitLast(topic, [](const std::string& v) { return !v.empty(); })) << bridge.log();
    json cfg = json::parse(*last(topic));
    std::set<std::string> allowed = kCommon;
    allowed.insert(kComponentKeys.at(r.component).begin(), kComponentKeys.at(r.component).end());
    for (const auto& [key, value] : cfg.items()) EXPECT_TRUE(allowed.contains(key)) << "unknown key " << key;
    for (const std::string& key : kRequired) EXPECT_TRUE(cfg.contains(key)) << "missing " << key;
    if (allowed.contains("command_topic")) EXPECT_TRUE(cfg.contains("command_topic"));
    EXPECT_EQ(cfg["availability"].size(), 2u);
    EXPECT_EQ(cfg["device"]["via_device"], "velmora_b1");
  }
  // The state topic of a config carries the value; its command topic reaches the slave.
  json sensor = json::parse(*last(cfgTopic("sensor", rows[0].id)));
  EXPECT_TRUE(waitLast(sensor["state_topic"].get<std::string>(), [](const std::string& v) { return v == "21.5"; }));
  json number = json::parse(*last(cfgTopic("number", rows[3].id)));
  publish(number["command_topic"].get<std::string>(), "42");
  EXPECT_TRUE(WaitFor([&] { return slave->Holding(4) == 42; }, 10s));
  json sw = json::parse(*last(cfgTopic("switch", rows[2].id)));
  publish(sw["command_topic"].get<std::string>(), sw["payload_on"].get<std::string>());
  EXPECT_TRUE(WaitFor([&] { return slave->Coil(3); }, 10s));

  // A rename keeps the unique id; a disabled and a deleted parameter lose their configs.
  json renamed = rows[0].body;
  renamed["name"] = "Температура";
  Call(bridge, "PUT", "/api/params/" + std::to_string(rows[0].id), renamed);
  ASSERT_TRUE(waitLast(cfgTopic("sensor", rows[0].id), [](const std::string& v) {
    return v.find("Температура") != std::string::npos;
  }));
  EXPECT_EQ(json::parse(*last(cfgTopic("sensor", rows[0].id)))["unique_id"], sensor["unique_id"]);
  json off = rows[1].body;
  off["enabled"] = false;
  Call(bridge, "PUT", "/api/params/" + std::to_string(rows[1].id), off);
  EXPECT_TRUE(waitCleared(cfgTopic("binary_sensor", rows[1].id)));
  Call(bridge, "DELETE", "/api/params/" + std::to_string(rows[4].id));
  EXPECT_TRUE(waitCleared(cfgTopic("number", rows[4].id)));

  // Home Assistant's birth message brings every config again.
  size_t before = watcher.Payloads(cfgTopic("select", rows[5].id)).size();
  publish("homeassistant/status", "online");
  EXPECT_TRUE(WaitFor([&] { return watcher.Payloads(cfgTopic("select", rows[5].id)).size() > before; }, 10s));

  // After a restart the same ids come back on the same topics.
  ASSERT_EQ(bridge.Stop(), 0);
  ASSERT_TRUE(bridge.Start());
  before = watcher.Payloads(cfgTopic("sensor", rows[0].id)).size();
  ASSERT_TRUE(WaitFor([&] { return watcher.Payloads(cfgTopic("sensor", rows[0].id)).size() > before; }, 20s));
  EXPECT_EQ(json::parse(*last(cfgTopic("sensor", rows[0].id)))["unique_id"], sensor["unique_id"]);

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
  EXPECT_TRUE(waitLast(bridgeTopic, [](const std::string& v) { return v == "online"; }));
  EXPECT_TRUE(waitLast(devTopic, [](const std::string& v) { return v == "online"; })) << bridge.log();
  slave->SetAnswering(false);
  EXPECT_TRUE(waitLast(devTopic, [](const std::string& v) { return v == "offline"; }));
  slave->SetAnswering(true);
  EXPECT_TRUE(waitLast(devTopic, [](const std::string& v) { return v == "online"; }));
  // Killed without a word, the bridge is reported offline by the broker (its will).
  bridge.process().Stop(SIGKILL);
  EXPECT_TRUE(waitLast(bridgeTopic, [](const std::string& v) { return v == "offline"; }));
}

TEST_F(Discovery, TwoBridgesWriteOnlyTheirOwnTopics) {
  TempDir otherDir;
  Bridge other{otherDir};
  ASSERT_TRUE(other.Start());
  Call(bridge, "PUT", "/api/mqtt", mqttSettings("b1", true));
  Call(other, "PUT", "/api/mqtt", mqttSettings("b2", true));
  for (const Bridge* b : {&bridge, &other}) {
    int64_t gw = CreateGateway(*b, TcpGateway("G", slave->Port()));
    int64_t dev = CreateDevice(*b, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}, {"pollSeconds", 1}});
    AddParam(*b, dev, {{"pkey", "v"}, {"address", 1}, {"enabled", true}});
  }
  ASSERT_TRUE(waitLast("home/velmora-bridge/b1/devices/1/status", [](const std::string& v) { return v == "online"; }));
  ASSERT_TRUE(waitLast("home/velmora-bridge/b2/devices/1/status", [](const std::string& v) { return v == "online"; }));
  // Both stay connected (distinct client ids) and each config names only its own bridge.
  EXPECT_EQ(Body(bridge.Get("/api/mqtt"))["state"], "online");
  EXPECT_EQ(Body(other.Get("/api/mqtt"))["state"], "online");
  for (const char* id : {"b1", "b2"}) {
    json cfg = json::parse(last("homeassistant/sensor/" + std::string(id) + "/p1/config").value_or("{}"));
    EXPECT_EQ(cfg.value("unique_id", ""), "velmora_" + std::string(id) + "_p1");
    EXPECT_EQ(cfg["availability"][0]["topic"], "home/velmora-bridge/" + std::string(id) + "/status");
  }
  // Stopping one says offline on its topic only.
  ASSERT_EQ(other.Stop(), 0);
  EXPECT_TRUE(waitLast("home/velmora-bridge/b2/status", [](const std::string& v) { return v == "offline"; }));
  EXPECT_EQ(last("home/velmora-bridge/b1/status").value_or(""), "online");
}

}  // namespace
}  // namespace velmora::testing
