// The running system behind the API: reloads after configuration changes (against libmodbus
// slaves and a real mosquitto), the status object, commands, and the broker settings.
#include <gtest/gtest.h>

#include <regex>

#include "tests/api_testutil.h"
#include "tests/support/broker.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Only an object with "online" set to true counts, so a null from gatewayStatus or paramStatus (no
// entry yet) reads as offline and WaitFor loops can start polling before the entry exists.
bool online(const json& entry) { return entry.is_object() && entry.value("online", false); }

// Each test gets its own TempDir and a bridge built on it; SetUp starts the bridge and stops the
// test, printing the bridge's log, if it does not start.
class LiveAPI : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge.Start()) << bridge.log(); }

  // Fetches and parses /api/status afresh on every call, so each helper sees a new snapshot and
  // can be polled inside WaitFor.
  json status() { return Body(bridge.Get("/api/status")); }

  // The status entry of one gateway or parameter, or null.
  json gatewayStatus(int64_t id) {
    // Linear search of the gateways array by gatewayId; returns null when no entry matches, for
    // example before a newly created gateway appears in the status.
    json all = status();
    for (const auto& g : all["gateways"]) {
      if (g["gatewayId"] == id) return g;
    }
    return nullptr;
  }
  json paramStatus(int64_t id) {
    json all = status();
    for (const auto& p : all["params"]) {
      if (p["paramId"] == id) return p;
    }
    return nullptr;
  }
  // Traffic entries of one device on one gateway with an id above `since`.
  json traffic(int64_t gateway, int64_t device, int64_t since = 0) {
    // With the default since of 0 every entry of the device is returned; the tests pass the id of
    // a last seen entry to count only newer traffic.
    return Body(bridge.Get("/api/modbus/log?gateway=" + std::to_string(gateway) + "&device=" + std::to_string(device) +
                           "&since=" + std::to_string(since)));
  }

  // dir is declared before bridge because members are built in declaration order and bridge{dir}
  // is constructed from it.
  TempDir dir;
  Bridge bridge{dir};
};

TEST_F(LiveAPI, StatusOfAnEmptyConfiguration) {
  // On a fresh configuration the status holds empty gateway and parameter arrays, and MQTT is
  // disabled with an empty error.
  HttpAnswer a = bridge.Get("/api/status");
  EXPECT_EQ(a.status, 200);
  json body = Body(a);
  EXPECT_EQ(body["gateways"], json::array());
  EXPECT_EQ(body["mqtt"], (json{{"error", ""}, {"state", "disabled"}}));
  EXPECT_EQ(body["params"], json::array());
  // The bridge's own time, RFC 3339 with its zone.
  EXPECT_TRUE(std::regex_match(body.value("now", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << a.body;
}

TEST_F(LiveAPI, GatewayCreatedEnabledStartsPollingAndStatusHasItsShape) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  // With scale 0.1 the raw 1234 at address 10 is expected as 123.4 further down.
  slave->SetHolding(10, 1234);
  // Not-a-number in a float32 register must leave the status object whole.
  slave->SetHolding(20, 0x7FC0);
  // The parameter at address 20 has quantity 2 and reads both words; the test expects its value to
  // come out as null while the parameter stays online.
  slave->SetHolding(21, 0x0000);
  int64_t gw = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  // The device is created only after the gateway is online.
  ASSERT_TRUE(WaitFor([&] { return online(gatewayStatus(gw)); })) << status().dump();
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}, {"pollSeconds", 1}});
  int64_t value = AddParam(bridge, dev, {{"pkey", "v"}, {"address", 10}, {"scale", 0.1}, {"enabled", true}});
  int64_t nan = AddParam(bridge, dev,
                         {{"pkey", "f"}, {"address", 20}, {"quantity", 2}, {"dataType", "float32"}, {"enabled", true}});
  // Both parameters must be online before their values are checked.
  ASSERT_TRUE(WaitFor([&] { return online(paramStatus(value)) && online(paramStatus(nan)); }))
      << status().dump();
  json v = paramStatus(value);
  EXPECT_DOUBLE_EQ(v["value"].get<double>(), 123.4);
  EXPECT_EQ(v["deviceId"], dev);
  EXPECT_TRUE(paramStatus(nan)["value"].is_null());

  // Key order of the whole object and of each record.
  std::string body = bridge.Get("/api/status").body;
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"gateways", "mqtt", "params", "now"}));
  // Parsed as ordered_json, the entries keep the order of the text when dumped again; plain json
  // would sort their keys alphabetically.
  auto ordered = nlohmann::ordered_json::parse(body);
  EXPECT_EQ(Keys(ordered["gateways"][0].dump()), (std::vector<std::string>{"gatewayId", "online", "error", "updatedAt"}));
  EXPECT_EQ(Keys(ordered["params"][0].dump()), (std::vector<std::string>{"paramId", "deviceId", "online", "value",
                                                                          "boolValue", "text", "error", "updatedAt",
                                                                          "valueAt"}));
  EXPECT_EQ(Keys(ordered["mqtt"].dump()), (std::vector<std::string>{"error", "state"}));
  EXPECT_EQ(v["valueAt"], v["updatedAt"]);  // a good read is both

  // A slave gone quiet: the record moves on with each failed read, the time of the value it
  // still holds does not.
  std::string readAt = paramStatus(value)["valueAt"];
  // The loop waits until the parameter is offline and its updatedAt has moved past readAt, which
  // shows that at least one failed read has been recorded.
  slave->SetAnswering(false);
  ASSERT_TRUE(WaitFor([&] {
    json p = paramStatus(value);
    return !online(p) && p["updatedAt"] != readAt;
  })) << status().dump();
  json quiet = paramStatus(value);
  EXPECT_EQ(quiet["valueAt"], readAt);
  EXPECT_DOUBLE_EQ(quiet["value"].get<double>(), 123.4);
  // Answering again keeps the slave serving the first gateway for the rest of the test.
  slave->SetAnswering(true);

  // A disabled gateway says why.
  int64_t off = CreateGateway(bridge, TcpGateway("Off", slave->Port(), false));
  // A gateway created disabled (third argument false) still gets a status entry; the loop waits
  // until it appears.
  ASSERT_TRUE(WaitFor([&] { return !gatewayStatus(off).is_null(); }));
  EXPECT_EQ(gatewayStatus(off)["error"], "отключён в настройках");
}

TEST_F(LiveAPI, MovingDeviceRestartsBothGateways) {
  auto s1 = ModbusSlave::StartTcp();
  auto s2 = ModbusSlave::StartTcp();
  ASSERT_TRUE(s1 && s2);
  int64_t g1 = CreateGateway(bridge, TcpGateway("G1", s1->Port()));
  int64_t g2 = CreateGateway(bridge, TcpGateway("G2", s2->Port()));
  // The same json is reused below for the PUT, so only gatewayId changes between the two requests.
  json device = {{"gatewayId", g1}, {"name", "D"}, {"enabled", true}, {"pollSeconds", -1}};
  int64_t dev = CreateDevice(bridge, device);
  AddParam(bridge, dev, {{"pkey", "v"}, {"enabled", true}});
  // Five logged entries on g1 prove the device is polled there before it is moved.
  ASSERT_TRUE(WaitFor([&] { return traffic(g1, dev).size() >= 5; }));

  device["gatewayId"] = g2;
  Call(bridge, "PUT", "/api/devices/" + std::to_string(dev), device);
  // Once the new gateway has polled the device many times, the old one has long let go of it.
  ASSERT_TRUE(WaitFor([&] { return traffic(g2, dev).size() >= 50; }, 30s));
  // mark is the id of the newest g2 entry; later queries with since=mark count only traffic after
  // it.
  int64_t mark = Ids(traffic(g2, dev)).back();
  ASSERT_TRUE(WaitFor([&] { return traffic(g2, dev, mark).size() >= 20; }, 30s));
  // Twenty newer entries on g2 and none on g1 for the same span show that the old gateway no
  // longer polls the device.
  EXPECT_EQ(traffic(g1, dev, mark).size(), 0u);
  int before = s1->Requests();
  ASSERT_TRUE(WaitFor([&] { return traffic(g2, dev, mark).size() >= 40; }, 30s));
  // s1 serves only g1, and g1 has no other device, so an unchanged request count while g2 logs
  // more shows that g1 sends nothing at all.
  EXPECT_EQ(s1->Requests(), before);
}

TEST_F(LiveAPI, ParameterChangeRepublishesItsValue) {
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  // The watcher subscribes before the bridge connects, so the first publish is not missed.
  TopicWatcher watcher(dir, broker.port());
  ASSERT_TRUE(watcher.WaitSubscribed());
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  slave->SetHolding(0, 7);
  // baseTopic t, device prefix dev and pkey v together give the topic t/dev/v watched below.
  Call(bridge, "PUT", "/api/mqtt", {{"host", "127.0.0.1"}, {"port", broker.port()}, {"baseTopic", "t"}, {"enabled", true}});
  ASSERT_TRUE(WaitFor([&] { return Body(bridge.Get("/api/mqtt"))["state"] == "online"; }));

  int64_t gw = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"mqttPrefix", "dev"}, {"enabled", true},
                                      {"pollSeconds", 1}});
  json param = {{"pkey", "v"}, {"enabled", true}};
  int64_t id = AddParam(bridge, dev, param);
  ASSERT_TRUE(WaitFor([&] { return watcher.Payloads("t/dev/v").size() == 1; }));
  // Unchanged values are not sent again ...
  ASSERT_TRUE(WaitFor([&] { return online(paramStatus(id)); }));
  std::string stamp = paramStatus(id)["updatedAt"];
  // A new updatedAt proves at least one more poll with the unchanged value, yet the payload count
  // stays 1.
  ASSERT_TRUE(WaitFor([&] { return paramStatus(id)["updatedAt"] != stamp; }));
  EXPECT_EQ(watcher.Payloads("t/dev/v").size(), 1u);
  // ... until the parameter is changed through the API.
  Call(bridge, "PUT", "/api/params/" + std::to_string(id), param);
  ASSERT_TRUE(WaitFor([&] { return watcher.Payloads("t/dev/v").size() == 2; })) << bridge.log();
  // Both payloads carry 7, the value held at address 0.
  EXPECT_EQ(watcher.Payloads("t/dev/v"), (std::vector<std::string>{"7", "7"}));
}

// A command answers after its write: 200 once the slave holds the value; the others name what
// went wrong, and a command refused for any reason writes nothing.
TEST_F(LiveAPI, CommandsAnswerWithTheirOutcome) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  int64_t gw = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}});
  int64_t rw = AddParam(bridge, dev, {{"pkey", "set"}, {"address", 5}, {"access", "rw"}, {"enabled", true}});
  int64_t ro = AddParam(bridge, dev, {{"pkey", "get"}, {"address", 6}, {"enabled", true}});
  int64_t input = AddParam(bridge, dev,
                           {{"pkey", "in"}, {"regType", "input"}, {"address", 7}, {"access", "rw"}, {"enabled", true}});
  int64_t text = AddParam(bridge, dev, {{"pkey", "name"}, {"address", 8}, {"quantity", 4}, {"dataType", "string"},
                                        {"access", "rw"}, {"enabled", true}});
  // Nothing listens on the port of the second gateway: it never gets connected.
  int64_t deadGw = CreateGateway(bridge, TcpGateway("Dead", FreePort()));
  int64_t deadDev = CreateDevice(bridge, {{"gatewayId", deadGw}, {"name", "D3"}, {"enabled", true}});
  int64_t unreachable = AddParam(bridge, deadDev, {{"pkey", "set"}, {"address", 5}, {"access", "rw"}, {"enabled", true}});
  // The third argument false creates this gateway disabled, and offDev is created without enabled.
  int64_t offGw = CreateGateway(bridge, TcpGateway("Off", slave->Port(), false));
  int64_t offDev = CreateDevice(bridge, {{"gatewayId", offGw}, {"name", "D2"}});
  int64_t offParam = AddParam(bridge, offDev, {{"pkey", "set"}, {"access", "rw"}});
  // Only the first gateway is awaited; the dead one never comes online.
  ASSERT_TRUE(WaitFor([&] { return online(gatewayStatus(gw)); })) << status().dump();

  // The body goes out as raw text, so the cases can send malformed JSON or an empty body.
  auto command = [&](int64_t id, const std::string& body) {
    return bridge.Request("POST", "/api/params/" + std::to_string(id) + "/command", body);
  };
  HttpAnswer written = command(rw, R"({"payload":"42"})");
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.body, "{\"ok\":true}\n");
  EXPECT_EQ(slave->Holding(5), 42);  // already there when the answer came
  // The write count is taken after the good write, so the check after the loop shows that no
  // refused case reached the slave.
  const int writes = slave->Writes();

  // The cases cover values outside uint16, an unparsable payload, a string type, an input
  // register, a gateway that is not connected (503), a read-only parameter, an unknown id and a
  // stopped gateway (409), a payload given as a JSON number, and an empty body.
  struct Case {
    int64_t id;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {rw, R"({"payload":"70000"})", 400, "{\"error\":\"значение 70000 вне диапазона uint16 (0…65535)\"}\n"},
      {rw, R"({"payload":"-1"})", 400, "{\"error\":\"значение -1 вне диапазона uint16 (0…65535)\"}\n"},
      {rw, R"({"payload":"not a number"})", 400, R"({"error":"не распознан payload \"not a number\""})" "\n"},
      {text, R"({"payload":"1"})", 400, R"({"error":"запись для типа \"string\" не поддержана"})" "\n"},
      {input, R"({"payload":"1"})", 400, "{\"error\":\"регистр этого типа не записывается\"}\n"},
      {unreachable, R"({"payload":"1"})", 503, "{\"error\":\"шлюз не на связи\"}\n"},
      {ro, R"({"payload":"1"})", 409, "{\"error\":\"параметр только для чтения\"}\n"},
      {999, R"({"payload":"1"})", 409, "{\"error\":\"параметр не найден\"}\n"},
      {offParam, R"({"payload":"1"})", 409, "{\"error\":\"шлюз устройства не запущен\"}\n"},
      {rw, R"({"payload":1})", 400, "{\"error\":\"неверный JSON\"}\n"},
      {rw, "", 400, "{\"error\":\"неверный JSON\"}\n"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = command(c.id, c.body);
    EXPECT_EQ(a.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.id << " " << c.body;
  }
  // The holding register still shows 42 from the first command.
  EXPECT_EQ(slave->Writes(), writes);
  EXPECT_EQ(slave->Holding(5), 42);

  // The device refuses the write: the answer says so, after the request.
  slave->SetException(2);
  HttpAnswer refused = command(rw, R"({"payload":"43"})");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_FALSE(Body(refused).value("error", "").empty()) << refused.body;
  EXPECT_EQ(slave->Writes(), writes + 1);
}

TEST_F(LiveAPI, BrokerSettingsKeepThePasswordToThemselves) {
  // Before any change the password is empty, the client id is velmora-bridge, and bridgeId comes
  // from DefaultBridgeID.
  EXPECT_EQ(bridge.Get("/api/mqtt").body,
            R"({"config":{"host":"","port":1883,"useTls":false,"tlsInsecure":false,"username":"","password":"",)"
            R"("clientId":"velmora-bridge","baseTopic":"","enabled":false,"bridgeId":"","discovery":false,)"
            R"("discoveryPrefix":""},"error":"","state":"disabled","bridgeId":")" + DefaultBridgeID() + "\"}\n");
  TempDir secrets;
  ASSERT_TRUE(MakePasswordFile(secrets.file("passwd"), "bridge", "s3cr3t-Pa55"));
  // The broker reads its users from this password file, so the bridge gets online only with the
  // right credentials.
  Broker broker(BrokerOptions{secrets.file("passwd")});
  ASSERT_TRUE(broker.Start()) << broker.log();

  json settings = {{"host", "127.0.0.1"}, {"port", broker.port()}, {"username", "bridge"},
                   {"password", "s3cr3t-Pa55"}, {"clientId", ""}, {"enabled", true}};
  EXPECT_EQ(bridge.Request("PUT", "/api/mqtt", settings.dump()).body, "{\"ok\":true}\n");
  ASSERT_TRUE(WaitFor([&] { return Body(bridge.Get("/api/mqtt"))["state"] == "online"; })) << bridge.log();
  json got = Body(bridge.Get("/api/mqtt"));
  EXPECT_EQ(got["config"]["password"], "");
  // An empty clientId is stored as velmora-bridge.
  EXPECT_EQ(got["config"]["clientId"], "velmora-bridge");
  EXPECT_EQ(got["config"]["username"], "bridge");

  // An empty password keeps the stored one: the new host connects with it.
  settings["host"] = "localhost";
  settings["password"] = "";
  Call(bridge, "PUT", "/api/mqtt", settings);
  ASSERT_TRUE(WaitFor([&] { return Body(bridge.Get("/api/mqtt"))["state"] == "online"; })) << bridge.log();
  EXPECT_EQ(Body(bridge.Get("/api/mqtt"))["config"]["host"], "localhost");
  // The export still carries the stored password, while GET /api/mqtt never shows it.
  EXPECT_EQ(Body(bridge.Get("/api/export"))["mqtt"]["password"], "s3cr3t-Pa55");

  // Port 0 becomes 1883; switching off answers ok and disables the connection.
  Call(bridge, "PUT", "/api/mqtt", {{"host", "127.0.0.1"}, {"port", 0}, {"enabled", false}});
  json off = Body(bridge.Get("/api/mqtt"));
  EXPECT_EQ(off["state"], "disabled");
  // Port 0 is stored as 1883.
  EXPECT_EQ(off["config"]["port"], 1883);
  EXPECT_EQ(Body(bridge.Get("/api/status"))["mqtt"]["state"], "disabled");
  // The password appears nowhere in the bridge's log.
  EXPECT_EQ(bridge.log().find("s3cr3t-Pa55"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
