// The configuration endpoints of gateways, devices and parameters against the real bridge:
// exact answers, every error status and text, slave-address conflicts, rename and reorder,
// and the refusal of cross-site writes.
#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

// Fixture for the configuration tests: each test gets a fresh temporary directory and a bridge
// built on it, so database ids start again from 1 in every test. The hardcoded ids such as 1 and 2
// in the tests rely on this.
class ConfigAPI : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp stops the test body from running, so no test talks to a bridge that
  // failed to start. The bridge log is printed to show why it failed.
  void SetUp() override { ASSERT_TRUE(bridge.Start()) << bridge.log(); }
  // Sends no extra headers. An omitted body goes out as an empty string, which write routes handle
  // in their own ways (see the rename and JSON error cases).
  HttpAnswer req(const std::string& method, const std::string& path, const std::string& body = "") {
    return bridge.Request(method, path, body);
  }
  // Members are initialized in declaration order, so dir must stay above bridge: bridge{dir} needs
  // a constructed directory, and the bridge is destroyed before the directory it uses.
  TempDir dir;
  Bridge bridge{dir};
};

// The exact bytes of a gateway created from only name, host and port. Every other field shows its
// default, and the answers end with a newline. Because the tests compare strings, both field order
// and spacing are part of what is checked.
constexpr const char* kGatewayDefaults =
    R"({"id":1,"name":"A","connType":"tcp","host":"192.168.1.50","port":502,"serialDevice":"","baud":9600,)"
    R"("dataBits":8,"parity":"N","stopBits":1,"timeoutMs":1000,"gapMs":50,"reconnectMs":3000,"enabled":false,)"
    R"("batchReads":false,"batchSpan":64,"batchHole":0})"
    "\n";

TEST_F(ConfigAPI, GatewaysAnswerStoredRecordsInFieldOrder) {
  EXPECT_EQ(req("GET", "/api/gateways").body, "[]\n");
  HttpAnswer created = req("POST", "/api/gateways", R"({"name":"A","host":"192.168.1.50","port":502})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(created.body, kGatewayDefaults);
  // The list answer is the single record with its trailing newline removed, wrapped in brackets,
  // plus one newline. The substr length comes from created.body, which the line above has already
  // shown equals kGatewayDefaults.
  EXPECT_EQ(req("GET", "/api/gateways").body, "[" + std::string(kGatewayDefaults).substr(0, created.body.size() - 1) + "]\n");

  // The id in a body is never used; PUT rewrites every column and fills the defaults again.
  HttpAnswer updated =
      req("PUT", "/api/gateways/+1", R"({"id":9,"name":"B","connType":"Serial","gapMs":-1,"parity":"E"})");
  // The path id "+1" is read as 1, and the body's id 9 is ignored. "Serial" in a different case is
  // not taken as a serial link and is stored as "tcp". gapMs -1 and parity "E" are kept as sent.
  EXPECT_EQ(updated.status, 200);
  json g = Body(updated);
  EXPECT_EQ(g["id"], 1);
  EXPECT_EQ(g["connType"], "tcp");
  EXPECT_EQ(g["gapMs"], -1);
  EXPECT_EQ(g["parity"], "E");
  // The list read back holds the same record that PUT answered with.
  EXPECT_EQ(Body(req("GET", "/api/gateways"))[0], g);

  // Unknown ids change nothing and still answer 200.
  EXPECT_EQ(req("PUT", "/api/gateways/77", "{}").status, 200);
  // Deleting an unknown gateway answers the same ok body as a real delete.
  EXPECT_EQ(req("DELETE", "/api/gateways/77").body, "{\"ok\":true}\n");
  // The PUT and DELETE on id 77 neither created nor removed anything.
  EXPECT_EQ(Body(req("GET", "/api/gateways")).size(), 1u);
}

// Deleting a gateway cascades to its devices and their parameters.
TEST_F(ConfigAPI, DeletingGatewayRemovesItsDevicesAndParameters) {
  int64_t gw = CreateGateway(bridge, {{"name", "G"}});
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}});
  int64_t par = AddParam(bridge, dev, {{"pkey", "t"}});
  EXPECT_EQ(req("DELETE", "/api/gateways/" + std::to_string(gw)).body, "{\"ok\":true}\n");
  EXPECT_EQ(req("GET", "/api/devices").body, "[]\n");
  EXPECT_EQ(req("GET", "/api/devices/" + std::to_string(dev)).status, 404);
  // Unlike a gateway PUT on an unknown id, which answers 200, a parameter PUT on a removed id
  // answers 404.
  EXPECT_EQ(req("PUT", "/api/params/" + std::to_string(par), "{}").status, 404);
}

TEST_F(ConfigAPI, DevicesAndParametersAnswerStoredRecords) {
  int64_t gw = CreateGateway(bridge, {{"name", "G"}});
  HttpAnswer d = req("POST", "/api/devices", R"({"gatewayId":1,"name":"<D&>","slaveId":0})");
  EXPECT_EQ(d.body,
            R"({"id":1,"gatewayId":1,"name":"\u003cD\u0026\u003e","type":"sensor","icon":"chip","slaveId":1,)"
            R"("pollSeconds":5,"mqttPrefix":"","templateId":"","enabled":false,"sort":1})"
            "\n");
  // The stored parameter gets deviceId 1 from the path; the body's deviceId 5 is ignored. Fields
  // not given take defaults, with enum null.
  const std::string param =
      R"({"id":1,"deviceId":1,"pkey":"value","name":"value","regType":"coil","address":0,"quantity":1,)"
      R"("dataType":"uint16","wordOrder":"big","byteOrder":"big","bitMask":0,"bitShift":0,"hasInvalidValue":false,)"
      R"("invalidValue":0,"scale":1,"offset":0,"unit":"","writeOn":0,"writeOff":0,"access":"rw","widget":"toggle",)"
      R"("enum":null,"vmin":0,"vmax":0,"vstep":0,"pollSeconds":0,"readOnce":false,"mqttTopic":"","commandTopic":"",)"
      R"("mqttBoolStyle":"","mqttRetain":true,"enabled":false,"sort":0})";
  EXPECT_EQ(req("POST", "/api/devices/1/params", R"({"regType":"coil","access":"rw","deviceId":5})").body, param + "\n");

  // A device read back carries its parameters; a device without any has no "params" member.
  json one = Body(req("GET", "/api/devices/1"));
  // The comparison goes through parsed JSON on both sides, so the order of fields inside the
  // nested parameter does not matter here.
  ASSERT_EQ(one["params"].size(), 1u);
  EXPECT_EQ(one["params"][0].dump(), json::parse(param).dump());
  // slaveId 2 is given because the first device already holds address 1 on this gateway and a
  // clash would answer 409.
  CreateDevice(bridge, {{"gatewayId", gw}, {"name", "E"}, {"slaveId", 2}});
  json list = Body(req("GET", "/api/gateways/1/devices"));
  ASSERT_EQ(list.size(), 2u);
  // list[1] is device E, which has no parameters and so no "params" member at all, not an empty
  // array.
  EXPECT_FALSE(list[1].contains("params"));
  // With a single gateway, the list of all devices equals that gateway's list, parameters
  // included.
  EXPECT_EQ(Body(req("GET", "/api/devices")), list);
  // An unknown gateway gives an empty list, not 404.
  EXPECT_EQ(req("GET", "/api/gateways/99/devices").body, "[]\n");

  // A parameter stays on its device whatever the body says; unknown ids: 404 on PUT, 200 on DELETE.
  json moved = Body(req("PUT", "/api/params/1", R"({"deviceId":2,"pkey":"p","enum":[]})"));
  // The body's deviceId 2 does not move the parameter. An empty enum array is stored as [] rather
  // than null.
  EXPECT_EQ(moved["deviceId"], 1);
  EXPECT_EQ(moved["enum"], json::array());
  EXPECT_EQ(Body(req("GET", "/api/devices/1"))["params"][0]["pkey"], "p");
  EXPECT_EQ(req("PUT", "/api/params/42", "{}").body, "{\"error\":\"не найдено\"}\n");
  EXPECT_EQ(req("DELETE", "/api/params/42").body, "{\"ok\":true}\n");
  EXPECT_EQ(req("DELETE", "/api/params/1").body, "{\"ok\":true}\n");
  EXPECT_FALSE(Body(req("GET", "/api/devices/1")).contains("params"));
  EXPECT_EQ(req("DELETE", "/api/devices/1").body, "{\"ok\":true}\n");
  EXPECT_EQ(req("GET", "/api/devices/1").body, "{\"error\":\"не найдено\"}\n");
}

// Each case fixes both the status and, where given, the exact body. An empty answer string means
// only the shape of the error is checked.
TEST_F(ConfigAPI, ErrorAnswers) {
  CreateGateway(bridge, {{"name", "G"}});
  CreateDevice(bridge, {{"gatewayId", 1}, {"name", "D"}});
  AddParam(bridge, 1, {{"pkey", "t"}});
  const std::string badID = "{\"error\":\"неверный id\"}\n";
  const std::string badJSON = "{\"error\":\"неверный JSON\"}\n";
  const std::string needName = "{\"error\":\"нужно имя\"}\n";
  // A member of the wrong type is named in the answer.
  auto wrong = [](const std::string& key) { return "{\"error\":\"" + key + ": неверный JSON\"}\n"; };
  // The ids "1.5", an overflowing number and a leading encoded space are refused with the id text,
  // although "+1" was accepted above. GET /api/devices/order reads "order" as a device id. Rename
  // bodies that are not JSON answer the name text, not the JSON text. A command payload must be a
  // JSON string. bitMask is refused at both 65536 and -1. The last two cases fail in the database
  // with 500.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"PUT", "/api/gateways/abc", "{}", 400, badID},
      {"PUT", "/api/gateways/1.5", "{}", 400, badID},
      {"PUT", "/api/gateways/99999999999999999999", "{}", 400, badID},
      {"PUT", "/api/gateways/%201", "{}", 400, badID},
      {"DELETE", "/api/gateways/x", "", 400, badID},
      {"GET", "/api/gateways/x/devices", "", 400, badID},
      {"GET", "/api/devices/order", "", 400, badID},
      {"PUT", "/api/devices/x", "not json", 400, badID},  // the path is checked before the body
      {"DELETE", "/api/devices/x", "", 400, badID},
      {"PUT", "/api/devices/x/params/order", "{}", 400, badID},
      {"PUT", "/api/devices/x/rename", "{\"name\":\"n\"}", 400, badID},
      {"PUT", "/api/params/x/rename", "{\"name\":\"n\"}", 400, badID},
      {"POST", "/api/devices/x/params", "{}", 400, badID},
      {"PUT", "/api/params/x", "{}", 400, badID},
      {"DELETE", "/api/params/x", "", 400, badID},
      {"POST", "/api/params/x/command", "{}", 400, badID},
      {"POST", "/api/gateways", "", 400, badJSON},
      {"POST", "/api/gateways", "[1]", 400, badJSON},
      {"POST", "/api/gateways", "{\"port\":1.5}", 400, wrong("port")},
      {"PUT", "/api/gateways/1", "{\"enabled\":\"yes\"}", 400, wrong("enabled")},
      {"POST", "/api/devices", "{\"slaveId\":\"1\"}", 400, wrong("slaveId")},
      {"POST", "/api/devices", "{\"params\":{}}", 400, wrong("params")},
      {"PUT", "/api/devices/1", "{", 400, badJSON},
      {"POST", "/api/devices/1/params", "{\"bitMask\":65536}", 400, wrong("bitMask")},
      {"POST", "/api/devices/1/params", "{\"bitMask\":-1}", 400, wrong("bitMask")},
      {"POST", "/api/devices/1/params", "{\"enum\":[{\"v\":\"x\"}]}", 400, wrong("enum")},
      {"PUT", "/api/params/1", "{\"scale\":\"2\"}", 400, wrong("scale")},
      {"PUT", "/api/devices/order", "{\"ids\":[1,\"2\"]}", 400, badJSON},
      {"PUT", "/api/devices/order", "{\"ids\":[1.5]}", 400, badJSON},
      {"PUT", "/api/devices/1/params/order", "{\"ids\":5}", 400, badJSON},
      {"PUT", "/api/devices/1/rename", "{\"name\":\"\"}", 400, needName},
      {"PUT", "/api/devices/1/rename", "{}", 400, needName},
      {"PUT", "/api/devices/1/rename", "nope", 400, needName},
      {"PUT", "/api/params/1/rename", "{\"name\":7}", 400, needName},
      {"PUT", "/api/params/1/rename", "", 400, needName},
      {"POST", "/api/params/1/command", "{\"payload\":1}", 400, badJSON},
      {"POST", "/api/params/1/command", "{\"payload\":true}", 400, badJSON},
      {"PUT", "/api/mqtt", "{\"port\":\"1883\"}", 400, wrong("port")},
      {"POST", "/api/devices", "{\"gatewayId\":99,\"name\":\"x\"}", 500, ""},  // foreign key
      {"POST", "/api/devices/99/params", "{}", 500, ""},
  };
  // Every case runs against the same stored gateway, device and parameter, so a case that wrongly
  // wrote something would be caught by the checks after the loop.
  for (const auto& c : cases) {
    HttpAnswer a = req(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
    // Errors are JSON too, including the 500 answers from the database.
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8") << c.method << " " << c.path;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path << " " << c.body;
    } else {
      // When no exact text is given, only the shape is checked: an object with one non-empty
      // "error" string.
      json e = Body(a);
      EXPECT_TRUE(e.is_object() && e.size() == 1 && e["error"].is_string() && !e["error"].get<std::string>().empty())
          << a.body;
    }
  }
  // Nothing above changed the stored configuration.
  EXPECT_EQ(Body(req("GET", "/api/gateways")).size(), 1u);
  // The device still has its name and its single parameter, although several cases sent updates to
  // it.
  json d = Body(req("GET", "/api/devices/1"));
  EXPECT_EQ(d["name"], "D");
  EXPECT_EQ(d["params"].size(), 1u);

  // Unknown routes and other methods belong to the static files: 404 and no JSON.
  for (auto [method, path] : {std::pair{"DELETE", "/api/mqtt"}, {"POST", "/api/version"}, {"GET", "/api/gateways/"}}) {
    HttpAnswer a = req(method, path);
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_EQ(a.contentType.find("application/json"), std::string::npos) << method << " " << path;
  }
}

TEST_F(ConfigAPI, BodiesReadOnlyTheFirstValue) {
  // Text after the first JSON value is ignored: only gateway A is created from this body, not B.
  EXPECT_EQ(req("POST", "/api/gateways", R"({"name":"A"} trailing {"name":"B"})").status, 200);
  EXPECT_EQ(req("POST", "/api/gateways", "{}").status, 200);
  // A literal null is accepted like an empty object and creates a gateway, unlike "[1]", which is
  // refused.
  EXPECT_EQ(req("POST", "/api/gateways", "null").status, 200);
  json list = Body(req("GET", "/api/gateways"));
  // Three gateways means each of the three POSTs created exactly one.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "A");
}

TEST_F(ConfigAPI, SlaveAddressIsUniquePerGateway) {
  int64_t g1 = CreateGateway(bridge, {{"name", "G1"}});
  int64_t g2 = CreateGateway(bridge, {{"name", "G2"}});
  int64_t first = CreateDevice(bridge, {{"gatewayId", g1}, {"name", "A"}, {"slaveId", 3}});
  const std::string taken3 = "{\"error\":\"Modbus-адрес 3 уже занят другим устройством на этом шлюзе\"}\n";
  const std::string taken1 = "{\"error\":\"Modbus-адрес 1 уже занят другим устройством на этом шлюзе\"}\n";

  // The clash text names the address being checked.
  HttpAnswer dup = req("POST", "/api/devices", json{{"gatewayId", g1}, {"name", "B"}, {"slaveId", 3}}.dump());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, taken3);
  // The same address on another gateway is allowed.
  EXPECT_EQ(req("POST", "/api/devices", json{{"gatewayId", g2}, {"name", "C"}, {"slaveId", 3}}.dump()).status, 200);

  // Updating a device with its own address is fine; taking another device's is not.
  std::string path = "/api/devices/" + std::to_string(first);
  // The address check leaves out the device being updated, so it keeps its own address 3.
  EXPECT_EQ(req("PUT", path, json{{"gatewayId", g1}, {"name", "A2"}, {"slaveId", 3}}.dump()).status, 200);
  int64_t second = CreateDevice(bridge, {{"gatewayId", g1}, {"name", "D"}, {"slaveId", 0}});
  // slaveId 0 is stored as 1, as on creation.
  EXPECT_EQ(Body(req("GET", "/api/devices/" + std::to_string(second)))["slaveId"], 1);
  HttpAnswer clash = req("PUT", "/api/devices/" + std::to_string(second),
                         json{{"gatewayId", g1}, {"name", "D"}, {"slaveId", 3}}.dump());
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body, taken3);
  // Address 0 is checked as 1.
  HttpAnswer zero = req("POST", "/api/devices", json{{"gatewayId", g1}, {"name", "E"}}.dump());
  EXPECT_EQ(zero.status, 409);
  EXPECT_EQ(zero.body, taken1);
  // Moving a device onto a gateway where its address is taken is refused as well.
  HttpAnswer move = req("PUT", "/api/devices/" + std::to_string(second),
                        json{{"gatewayId", g2}, {"name", "D"}, {"slaveId", 3}}.dump());
  // g2 already has device C at address 3, so the move to g2 clashes there.
  EXPECT_EQ(move.status, 409);
  // Both devices are still on g1, so the refused move changed nothing.
  EXPECT_EQ(Body(req("GET", "/api/gateways/" + std::to_string(g1) + "/devices")).size(), 2u);
}

TEST_F(ConfigAPI, DeviceUpdateKeepsTemplateLinkUnlessGiven) {
  int64_t g = CreateGateway(bridge, {{"name", "G"}});
  int64_t d = CreateDevice(bridge, {{"gatewayId", g}, {"name", "A"}, {"templateId", "wb-mr6c-v2"}, {"sort", 3}});
  std::string path = "/api/devices/" + std::to_string(d);
  // A PUT without templateId keeps the stored link, and the answer shows it too.
  json kept = Call(bridge, "PUT", path, {{"gatewayId", g}, {"name", "B"}, {"sort", 9}});
  EXPECT_EQ(kept["templateId"], "wb-mr6c-v2");
  json stored = Body(req("GET", path));
  EXPECT_EQ(stored["templateId"], "wb-mr6c-v2");
  EXPECT_EQ(stored["name"], "B");
  // The sort of 9 in the body is ignored; only the order route changes positions.
  EXPECT_EQ(stored["sort"], 3);  // PUT does not touch the position
  // A templateId that is given replaces the stored one.
  Call(bridge, "PUT", path, {{"gatewayId", g}, {"name", "B"}, {"templateId", "other"}});
  EXPECT_EQ(Body(req("GET", path))["templateId"], "other");
}

TEST_F(ConfigAPI, RenameAndReorder) {
  int64_t g = CreateGateway(bridge, {{"name", "G"}});
  for (int i = 1; i <= 3; ++i) CreateDevice(bridge, {{"gatewayId", g}, {"name", "D" + std::to_string(i)}, {"slaveId", i}});
  // Unknown id 77 is skipped without an error, and the list follows the order of the ids given.
  EXPECT_EQ(req("PUT", "/api/devices/order", R"({"ids":[3,1,2,77]})").body, "{\"ok\":true}\n");
  std::vector<std::string> names;
  for (const auto& d : Body(req("GET", "/api/devices"))) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"D3", "D1", "D2"}));

  // The rename answer echoes the name with surrounding spaces kept and <, > escaped. The name is
  // stored exactly as sent.
  EXPECT_EQ(req("PUT", "/api/devices/2/rename", R"({"name":" Насос <1> "})").body,
            "{\"name\":\" Насос \\u003c1\\u003e \",\"ok\":true}\n");
  EXPECT_EQ(Body(req("GET", "/api/devices/2"))["name"], " Насос <1> ");

  // On this fresh database these parameters get ids 1, 2 and 3, which the order request below
  // uses.
  for (int i = 1; i <= 3; ++i) AddParam(bridge, 1, {{"pkey", "p" + std::to_string(i)}});
  int64_t foreign = AddParam(bridge, 2, {{"pkey", "other"}, {"sort", 5}});
  // The id of device 2's parameter is in the list, yet the answer is still ok.
  EXPECT_EQ(req("PUT", "/api/devices/1/params/order", json{{"ids", {3, 2, 1, foreign}}}.dump()).body,
            "{\"ok\":true}\n");
  std::vector<std::string> keys;
  json withParams = Body(req("GET", "/api/devices/1"));
  for (const auto& p : withParams["params"]) keys.push_back(p["pkey"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"p3", "p2", "p1"}));
  // A parameter of another device keeps its sort of 5 when named in this device's order request.
  EXPECT_EQ(Body(req("GET", "/api/devices/2"))["params"][0]["sort"], 5);  // another device's parameter

  EXPECT_EQ(req("PUT", "/api/params/2/rename", R"({"name":"Давление"})").body,
            "{\"name\":\"Давление\",\"ok\":true}\n");
  // Parameter 2 is p2, which the reorder moved to index 1.
  EXPECT_EQ(Body(req("GET", "/api/devices/1"))["params"][1]["name"], "Давление");
}

// Each record kind refuses a body that breaks a bound with 400 and the bound's own text, and
// nothing of it reaches the database or the runners.
TEST_F(ConfigAPI, OutOfBoundsRecordsAreRefusedWithTheBoundAndNothingIsStored) {
  CreateGateway(bridge, {{"name", "G"}});
  CreateDevice(bridge, {{"gatewayId", 1}, {"name", "D"}});
  AddParam(bridge, 1, {{"pkey", "t"}});
  // Sets an MQTT configuration first so the snapshot has real MQTT values whose survival can be
  // checked.
  Call(bridge, "PUT", "/api/mqtt", {{"host", "broker.lan"}, {"baseTopic", "home"}, {"enabled", false}});
  // Snapshot of all stored configuration, taken the same way before and after the refused writes.
  auto configuration = [&] {
    return json{{"gateways", Body(req("GET", "/api/gateways"))},
                {"devices", Body(req("GET", "/api/devices"))},
                {"mqtt", Body(req("GET", "/api/mqtt"))["config"]}};
  };
  const json before = configuration();
  // One character past the 128-character limit on names.
  const std::string long129(129, 'n');
  // Errors inside a device's nested params name the parameter key. The address + quantity case
  // sums 65535 + 2 = 65537 against a limit of 65536. The NUL case is built from an explicit length
  // because a plain literal would end at the NUL. An unknown parameter id 99 still answers 400
  // with the bound, not 404, so bounds are checked before the record is looked up.
  struct Case {
    std::string method, path;
    json body;
    std::string error;
  } cases[] = {
      {"POST", "/api/gateways", {{"name", "X"}, {"port", 70000}}, "TCP-порт (port): допустимо от 0 до 65535, получено 70000"},
      {"POST", "/api/gateways", {{"name", long129}}, "название (name): не длиннее 128 символов, получено 129"},
      {"PUT", "/api/gateways/1", {{"name", "G"}, {"timeoutMs", -5}},
       "таймаут ответа, мс (timeoutMs): допустимо от 0 до 60000, получено -5"},
      {"PUT", "/api/gateways/1", {{"name", "G"}, {"connType", "serial"}, {"baud", 100}},
       "скорость (baud): допустимо от 300 до 1000000, получено 100"},
      {"POST", "/api/devices", {{"gatewayId", 1}, {"name", "E"}, {"slaveId", 300}},
       "адрес slave (slaveId): допустимо от 1 до 247, получено 300"},
      {"POST", "/api/devices",
       {{"gatewayId", 1}, {"name", "E"}, {"slaveId", 5}, {"params", {{{"pkey", "ok"}}, {{"pkey", "t_set"}, {"address", 70000}}}}},
       "параметр «t_set»: адрес регистра (address): допустимо от 0 до 65535, получено 70000"},
      {"PUT", "/api/devices/1", {{"gatewayId", 1}, {"name", "D"}, {"mqttPrefix", "home/+/d"}},
       "MQTT-префикс (mqttPrefix): символы «+», «#» и NUL недопустимы"},
      {"PUT", "/api/devices/1/rename", {{"name", long129}}, "название (name): не длиннее 128 символов, получено 129"},
      {"POST", "/api/devices/1/params", {{"pkey", "f"}, {"dataType", "float32"}},
       "количество регистров (quantity): для типа float32 нужно не меньше 2, получено 1"},
      {"POST", "/api/devices/1/params", {{"pkey", "c"}, {"regType", "coil"}, {"quantity", 2001}},
       "количество регистров (quantity): допустимо от 1 до 2000, получено 2001"},
      {"POST", "/api/devices/1/params", {{"pkey", "a#b"}}, "ключ (pkey): символы «+», «#» и NUL недопустимы"},
      {"POST", "/api/devices/1/params", {{"pkey", "h"}, {"regType", "Holding"}},
       "неверное значение regType: \"Holding\" (допустимо: holding, input, coil, discrete)"},
      {"PUT", "/api/params/1", {{"pkey", "t"}, {"access", "w"}}, "неверное значение access: \"w\" (допустимо: r, rw)"},
      {"POST", "/api/devices", {{"gatewayId", 1}, {"name", "E"}, {"slaveId", 6}, {"params", {{{"dataType", "int64"}}}}},
       "неверное значение dataType: \"int64\" (допустимо: int16, uint16, int32, uint32, float32, string)"},
      {"PUT", "/api/params/1", {{"pkey", "t"}, {"address", 65535}, {"quantity", 2}},
       "адрес регистра + количество (address + quantity): допустимо не больше 65536, получено 65537"},
      {"PUT", "/api/params/1", {{"pkey", "t"}, {"commandTopic", std::string("a\0b", 3)}},
       "командный топик (commandTopic): символы «+», «#» и NUL недопустимы"},
      {"PUT", "/api/params/99", {{"address", -1}}, "адрес регистра (address): допустимо от 0 до 65535, получено -1"},
      {"PUT", "/api/params/1/rename", {{"name", long129}}, "название (name): не длиннее 128 символов, получено 129"},
      {"PUT", "/api/mqtt", {{"host", "other.lan"}, {"baseTopic", "home/#"}},
       "базовый топик (baseTopic): символы «+», «#» и NUL недопустимы"},
      {"PUT", "/api/mqtt", {{"host", "other.lan"}, {"port", 70000}}, "порт (port): допустимо от 0 до 65535, получено 70000"},
  };
  // The expected body is built with the same JSON dump, so its escaping of quotes and non-ASCII
  // text matches the answer.
  for (const auto& c : cases) {
    HttpAnswer a = req(c.method, c.path, c.body.dump());
    EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body.dump();
    EXPECT_EQ(a.body, json({{"error", c.error}}).dump() + "\n") << c.method << " " << c.path;
  }
  // None of the refused bodies changed gateways, devices or MQTT settings.
  EXPECT_EQ(configuration(), before);

  // The edges themselves are accepted.
  Call(bridge, "POST", "/api/devices", {{"gatewayId", 1}, {"name", "E"}, {"slaveId", 247}, {"pollSeconds", -1}});
  // 65534 + 2 = 65536 is exactly the limit, and quantity 2 meets the float32 minimum.
  Call(bridge, "PUT", "/api/params/1", {{"pkey", "t"}, {"address", 65534}, {"quantity", 2}, {"dataType", "float32"}});
  // Tests the edges in one write: port 65535, gapMs -1 and timeoutMs at its maximum of 60000.
  Call(bridge, "PUT", "/api/gateways/1", {{"name", "G"}, {"port", 65535}, {"gapMs", -1}, {"timeoutMs", 60000}});
}

TEST_F(ConfigAPI, CrossSiteWritesAreRefused) {
  // The host:port the bridge is reached on, which an accepted Origin must match.
  std::string host = "127.0.0.1:" + std::to_string(bridge.port());
  const std::string refused = "{\"error\":\"запрос с чужого сайта отклонён\"}\n";
  // A foreign Origin, "null", and the same host on another port are refused. The scheme is matched
  // without regard to case. No Origin passes. X-Forwarded-Host takes the place of the local host,
  // so an Origin matching it passes and one matching only the local host is refused. GET is not
  // checked.
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"POST", "/api/gateways", {{"Origin", "http://evil.example"}}, 403},
      {"PUT", "/api/mqtt", {{"Origin", "http://evil.example"}}, 403},
      {"DELETE", "/api/gateways/1", {{"Origin", "null"}}, 403},
      {"POST", "/api/gateways", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"POST", "/api/gateways", {{"Origin", "http://" + host}}, 200},
      {"POST", "/api/gateways", {{"Origin", "HTTP://" + host}}, 200},
      {"POST", "/api/gateways", {}, 200},
      {"POST", "/api/gateways", {{"Origin", "https://board.lan"}, {"X-Forwarded-Host", "board.lan"}}, 200},
      {"POST", "/api/gateways", {{"Origin", "http://" + host}, {"X-Forwarded-Host", "board.lan"}}, 403},
      {"GET", "/api/gateways", {{"Origin", "http://evil.example"}}, 200},
  };
  for (const auto& c : cases) {
    // Writes send "{}" so an accepted POST creates a gateway; GET sends no body.
    HttpAnswer a = bridge.Request(c.method, c.path, c.method == "GET" ? "" : "{}", c.headers);
    // Only the first header value is printed, which is enough to tell the cases apart.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 403) {
      EXPECT_EQ(a.body, refused);
    }
  }
  // Only the accepted writes created anything.
  EXPECT_EQ(Body(bridge.Get("/api/gateways")).size(), 4u);
}

}  // namespace
}  // namespace velmora::testing
