// Backup and restore through the real bridge: the file's headers and shape, round trips that
// keep order, topics and the broker password, refused files, and a restore that fails
// part-way leaving the previous configuration and its runners whole.
#include <sqlite3.h>

#include <functional>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class BackupAPI : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge.Start()) << bridge.log(); }
  HttpAnswer import(const Bridge& b, const std::string& body) { return b.Request("POST", "/api/import", body); }
  TempDir dir;
  Bridge bridge{dir};
};

// The file without what a restore renumbers or restamps.
json comparable(json bundle) {
  bundle.erase("exportedAt");
  for (auto& g : bundle["gateways"]) {
    g.erase("id");
    for (auto& d : g["devices"]) {
      d.erase("id");
      d.erase("gatewayId");
      if (!d.contains("params")) continue;
      for (auto& p : d["params"]) {
        p.erase("id");
        p.erase("deviceId");
      }
    }
  }
  return bundle;
}

// A configuration with more than defaults in it: two gateways, reordered devices and
// parameters, own topics, option lists and a broker login.
void buildConfiguration(const Bridge& b) {
  Call(b, "PUT", "/api/mqtt",
       {{"host", "broker.lan"}, {"port", 8883}, {"useTls", true}, {"username", "u"}, {"password", "p@ss \"w\""},
        {"baseTopic", "home"}, {"enabled", false}});
  int64_t g1 = CreateGateway(b, {{"name", "Серийный"}, {"connType", "serial"}, {"serialDevice", "/dev/ttyS1"},
                                 {"baud", 19200}, {"parity", "E"}});
  int64_t g2 = CreateGateway(b, {{"name", "TCP"}, {"host", "10.0.0.5"}, {"port", 502}, {"gapMs", -1}});
  CreateGateway(b, {{"name", "Empty"}});
  int64_t a = CreateDevice(b, {{"gatewayId", g1}, {"name", "A"}, {"slaveId", 1}, {"mqttPrefix", "a"}});
  int64_t c = CreateDevice(b, {{"gatewayId", g1}, {"name", "C"}, {"slaveId", 2}, {"templateId", "wb-mr6c-v2"}});
  CreateDevice(b, {{"gatewayId", g2}, {"name", "B"}, {"slaveId", 1}, {"enabled", true}, {"pollSeconds", -1}});
  AddParam(b, a, {{"pkey", "t"}, {"scale", 0.1}, {"unit", "°C"}, {"mqttTopic", "own/t"}, {"mqttRetain", false}});
  AddParam(b, a, {{"pkey", "m"}, {"access", "rw"}, {"widget", "select"}, {"commandTopic", "own/m/cmd"},
                  {"enum", {{{"v", 0}, {"t", "Выкл"}}, {{"v", 1.5}, {"t", "<Вкл>"}}}}});
  AddParam(b, c, {{"pkey", "k"}, {"regType", "coil"}, {"bitMask", 65535}, {"hasInvalidValue", true}});
  Call(b, "PUT", "/api/devices/order", {{"ids", {c, a}}});
  Call(b, "PUT", "/api/devices/" + std::to_string(a) + "/params/order", {{"ids", {2, 1}}});
}

TEST_F(BackupAPI, ExportOfEmptyConfigurationHasHeadersAndShape) {
  httplib::Client client("127.0.0.1", bridge.port());
  auto res = client.Get("/api/export");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"velmora-settings.json\"");
  ASSERT_FALSE(res->body.empty());
  EXPECT_EQ(res->body.back(), '\n');
  EXPECT_EQ(res->body.find('\n'), res->body.size() - 1);  // one line
  EXPECT_EQ(Keys(res->body), (std::vector<std::string>{"version", "exportedAt", "mqtt", "gateways"}));
  json b = json::parse(res->body);
  EXPECT_EQ(b["version"], 1);
  EXPECT_EQ(b["gateways"], json::array());
  EXPECT_EQ(b["mqtt"].size(), 12u);  // with the bridge id, the discovery switch and its prefix
  // Local time, RFC 3339 with whole seconds and the zone.
  std::string at = b["exportedAt"];
  EXPECT_TRUE(at.size() == 20 || at.size() == 25) << at;
  EXPECT_EQ(at[10], 'T');
}

TEST_F(BackupAPI, GatewaysCarryDevicesAndDevicesWithoutParametersHaveNone) {
  buildConfiguration(bridge);
  std::string text = bridge.Get("/api/export").body;
  auto ordered = nlohmann::ordered_json::parse(text);
  auto& gateways = ordered["gateways"];
  ASSERT_EQ(gateways.size(), 3u);
  std::vector<std::string> keys = Keys(gateways[0].dump());
  EXPECT_EQ(keys.back(), "devices");
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(gateways[2]["devices"], nlohmann::ordered_json::array());
  EXPECT_EQ(gateways[0]["devices"][0]["name"], "C");  // by sort
  EXPECT_FALSE(gateways[1]["devices"][0].contains("params"));
  EXPECT_EQ(gateways[0]["devices"][1]["params"][0]["pkey"], "m");
  EXPECT_EQ(gateways[0]["devices"][1]["params"][0]["enum"][1]["t"], "<Вкл>");
  EXPECT_NE(text.find("\\u003cВкл\\u003e"), std::string::npos);
  EXPECT_EQ(ordered["mqtt"]["password"], "p@ss \"w\"");
}

TEST_F(BackupAPI, RoundTripKeepsOrderTopicsAndPasswordAndTwiceGivesOneCopy) {
  buildConfiguration(bridge);
  std::string file = bridge.Get("/api/export").body;

  TempDir otherDir;
  Bridge other(otherDir);
  ASSERT_TRUE(other.Start()) << other.log();
  CreateGateway(other, {{"name", "to be replaced"}});
  for (int round = 0; round < 2; ++round) {
    HttpAnswer a = import(other, file);
    EXPECT_EQ(a.body, "{\"gateways\":3,\"ok\":true}\n") << round;
    EXPECT_EQ(comparable(Body(other.Get("/api/export"))), comparable(json::parse(file))) << round;
  }
  // New ids come from the sequences and never repeat old ones.
  EXPECT_GT(Body(other.Get("/api/gateways"))[0]["id"].get<int64_t>(), 4);
  EXPECT_EQ(Body(other.Get("/api/mqtt"))["config"]["password"], "");
}

TEST_F(BackupAPI, ImportOfNothingClearsEverything) {
  for (std::string body : {"{}", "null", "{\"version\":7} and more"}) {
    buildConfiguration(bridge);
    EXPECT_EQ(import(bridge, body).body, "{\"gateways\":0,\"ok\":true}\n") << body;
    EXPECT_EQ(bridge.Get("/api/gateways").body, "[]\n");
    EXPECT_EQ(bridge.Get("/api/devices").body, "[]\n");
    json m = Body(bridge.Get("/api/mqtt"));
    EXPECT_EQ(m["config"], json({{"host", ""}, {"port", 1883}, {"useTls", false}, {"tlsInsecure", false},
                                 {"username", ""}, {"password", ""}, {"clientId", "velmora-bridge"},
                                 {"baseTopic", ""}, {"enabled", false}, {"bridgeId", ""},
                                 {"discovery", false}, {"discoveryPrefix", ""}}));
    EXPECT_EQ(m["bridgeId"], DefaultBridgeID());
    EXPECT_EQ(m["state"], "disabled");
  }
}

TEST_F(BackupAPI, FileContentIsTakenAsItIs) {
  json file = {{"version", 7},
               {"gateways",
                {{{"id", 50}, {"name", "G"}, {"connType", "weird"},
                  {"devices",
                   {{{"gatewayId", 99}, {"name", "A"}, {"slaveId", 4}, {"sort", 0}},
                    {{"gatewayId", 99}, {"name", "B"}, {"slaveId", 4}, {"sort", 0}}}}}}}};
  EXPECT_EQ(import(bridge, file.dump()).body, "{\"gateways\":1,\"ok\":true}\n");
  json g = Body(bridge.Get("/api/gateways"))[0];
  EXPECT_EQ(g["connType"], "tcp");
  // A file from before read batching restores with batching off and its default limits.
  EXPECT_EQ(g["batchReads"], false);
  EXPECT_EQ(g["batchSpan"], 64);
  EXPECT_EQ(g["batchHole"], 0);
  json devices = Body(bridge.Get("/api/gateways/" + std::to_string(g["id"].get<int64_t>()) + "/devices"));
  ASSERT_EQ(devices.size(), 2u);  // duplicate addresses are stored as the file has them
  EXPECT_EQ(devices[0]["name"], "A");
  EXPECT_EQ(devices[1]["sort"].get<int>(), devices[0]["sort"].get<int>() + 1);
}

TEST_F(BackupAPI, BadFilesAreRefusedAndChangeNothing) {
  buildConfiguration(bridge);
  json before = comparable(Body(bridge.Get("/api/export")));
  for (std::string body : {"", "nope", "[1]", "\"x\"", R"({"gateways":"x"})", R"({"version":"1"})",
                           R"({"mqtt":{"port":"x"}})", R"({"gateways":[{"devices":{}}]})", R"({"gateways":[5]})",
                           R"({"gateways":[{"devices":[{"params":[{"bitMask":70000}]}]}]})"}) {
    HttpAnswer a = import(bridge, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "{\"error\":\"неверный файл настроек\"}\n") << body;
  }
  EXPECT_EQ(comparable(Body(bridge.Get("/api/export"))), before);
}

// One record out of bounds anywhere in the file refuses the whole file, naming the record by
// its place, and the configuration stays as it was.
TEST_F(BackupAPI, FileWithOneRecordOutOfBoundsIsRefusedWholeNamingIt) {
  buildConfiguration(bridge);
  const json file = json::parse(bridge.Get("/api/export").body);
  const json before = comparable(file);
  struct Case {
    std::function<void(json&)> tweak;
    std::string error;
  } cases[] = {
      {[](json& f) {
         json& d = f["gateways"][1]["devices"][0];
         d["name"] = "Котёл";
         d["params"] = {{{"pkey", "t"}}, {{"pkey", "t_set"}, {"address", 70000}}};
       },
       "шлюз 2 / устройство «Котёл» / параметр «t_set»: адрес регистра (address): допустимо от 0 до 65535, получено 70000"},
      {[](json& f) { f["gateways"][2]["timeoutMs"] = -1; },
       "шлюз 3: таймаут ответа, мс (timeoutMs): допустимо от 0 до 60000, получено -1"},
      {[](json& f) { f["gateways"][0]["devices"][1]["slaveId"] = 248; },
       "шлюз 1 / устройство «A»: адрес slave (slaveId): допустимо от 1 до 247, получено 248"},
      // A name or key that is itself the fault is not repeated: the place counts instead.
      {[](json& f) {
         json& d = f["gateways"][1]["devices"][0];
         d["name"] = std::string(200, 'x');
       },
       "шлюз 2 / устройство 1: название (name): не длиннее 128 символов, получено 200"},
      {[](json& f) { f["gateways"][0]["devices"][0]["params"][0]["pkey"] = "k/#"; },
       "шлюз 1 / устройство «C» / параметр 1: ключ (pkey): символы «+», «#» и NUL недопустимы"},
      {[](json& f) { f["mqtt"]["baseTopic"] = "home/+"; },
       "MQTT: базовый топик (baseTopic): символы «+», «#» и NUL недопустимы"},
  };
  for (const Case& c : cases) {
    json bad = file;
    c.tweak(bad);
    HttpAnswer a = import(bridge, bad.dump());
    EXPECT_EQ(a.status, 400) << c.error;
    EXPECT_EQ(a.body, json({{"error", c.error}}).dump() + "\n");
  }
  EXPECT_EQ(comparable(Body(bridge.Get("/api/export"))), before);
  EXPECT_EQ(Body(bridge.Get("/api/mqtt"))["config"]["baseTopic"], "home");
  // The file as exported still restores.
  EXPECT_EQ(import(bridge, file.dump()).body, "{\"gateways\":3,\"ok\":true}\n");
}

// A trigger in the real database file makes the database refuse one device of the file, the
// way a full disk or a broken file would fail a restore half-way through.
void failInsertOfDevice(const std::string& dbPath, const std::string& name) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  std::string sql = "CREATE TRIGGER refuse_device BEFORE INSERT ON devices WHEN NEW.name = '" + name +
                    "' BEGIN SELECT RAISE(ABORT, 'диск переполнен'); END;";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST_F(BackupAPI, RestoreFailingPartWayKeepsPreviousConfigurationAndRunners) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  int64_t gw = CreateGateway(bridge, TcpGateway("Old", slave->Port()));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "Old device"}, {"enabled", true}, {"pollSeconds", -1}});
  AddParam(bridge, dev, {{"pkey", "v"}, {"enabled", true}});
  Call(bridge, "PUT", "/api/mqtt", {{"host", "old.lan"}, {"password", "old"}, {"enabled", false}});
  ASSERT_TRUE(WaitFor([&] { return !Body(bridge.Get("/api/modbus/log")).empty(); }));
  json before = Body(bridge.Get("/api/export"));

  failInsertOfDevice(bridge.dbPath(), "boom");
  json file = {{"mqtt", {{"host", "new.lan"}, {"password", "new"}}},
               {"gateways",
                {{{"name", "N1"}, {"devices", {{{"name", "fine"}, {"params", {{{"pkey", "x"}}}}}}}},
                 {{"name", "N2"}, {"devices", {{{"name", "boom"}}}}}}}};
  HttpAnswer a = import(bridge, file.dump());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\":\"диск переполнен\"}\n");

  json after = Body(bridge.Get("/api/export"));
  after["exportedAt"] = before["exportedAt"];
  EXPECT_EQ(after, before);  // same rows, same ids, same broker settings
  // The old runner still polls its device.
  int64_t mark = Ids(Body(bridge.Get("/api/modbus/log"))).back();
  EXPECT_TRUE(WaitFor([&] {
    return !Body(bridge.Get("/api/modbus/log?device=" + std::to_string(dev) + "&since=" + std::to_string(mark))).empty();
  }));
}

}  // namespace
}  // namespace velmora::testing
