// The template library through the real binary: listing and deleting templates, devices made
// from templates and brought up to date with them, and the start-up step that gives devices
// the parameters a re-seeded built-in template gained.
#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/models_json.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/validate.h"
#include "tests/support/bridge.h"
#include "tests/support/process.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

// allow_exceptions is off, so a body that is not JSON parses to a discarded value instead of
// throwing.
json parse(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// A body without an error field comes back in angle brackets, so a failed expectation shows what
// was answered.
std::string errorOf(const HttpAnswer& a) {
  json v = parse(a);
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "<" + a.body + ">";
}

class TemplatesTest : public ::testing::Test {
 protected:
  // The gateway is stored before the first start and left disabled: nothing is polled.
  void SetUp() override {
    auto s = core::OpenStore(bridge_.dbPath());
    ASSERT_TRUE(s.has_value());
    Gateway g;
    g.Name = "gw";
    g.Host = "127.0.0.1";
    g.Port = 1;
    gw_ = *(*s)->CreateGateway(g);
    (void)(*s)->Close();
    ASSERT_TRUE(bridge_.Start()) << bridge_.log();
  }

  // A second connection to the configuration file, for arranging what a user changed and for
  // reading what the bridge wrote.
  core::Store& store() {
    // Opened lazily, after SetUp has started the bridge, and kept until the fixture is destroyed
    // or a test resets it.
    if (!store_) {
      auto s = core::OpenStore(bridge_.dbPath());
      EXPECT_TRUE(s.has_value());
      store_ = std::move(*s);
    }
    return *store_;
  }

  // Writes straight into the template library's database, outside the API, to set up states the
  // API would refuse or never produce.
  void execLibrary(const std::string& sql) {
    auto db = core::sqlite::Database::Open(bridge_.libPath());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Exec(sql).has_value()) << sql;
  }

  HttpAnswer post(const std::string& path, const std::string& body = "") {
    return bridge_.Request("POST", path, body);
  }

  json createFrom(const std::string& templateID, int slave) {
    auto a = post("/api/devices/from-template",
                  json{{"templateId", templateID}, {"gatewayId", gw_}, {"slaveId", slave}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return parse(a);
  }

  // Keyed by PKey, so a test can find a parameter again after others were deleted or re-added.
  std::map<std::string, Parameter> paramsByKey(int64_t device) {
    std::map<std::string, Parameter> out;
    auto params = store().ListParams(device).value();
    for (Parameter& p : params) out[p.PKey] = p;
    return out;
  }

  std::vector<std::string> libraryIDs() {
    std::vector<std::string> ids;
    for (const json& t : parse(bridge_.Get("/api/library"))) ids.push_back(t["id"]);
    return ids;
  }

  // dir_ is declared before bridge_, so the folder outlives the bridge that uses it.
  TempDir dir_;
  Bridge bridge_{dir_};
  std::unique_ptr<core::Store> store_;
  int64_t gw_ = 0;
};

TEST_F(TemplatesTest, ListsTheCatalogueAndADeletedTemplateReturnsAtTheNextStart) {
  auto listed = bridge_.Get("/api/library");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.contentType, "application/json; charset=utf-8");
  json list = parse(listed);
  // The catalogue has 23 templates in a fixed order, and the test relies on the indexes 0, 4 and
  // 10.
  ASSERT_EQ(list.size(), 23u);
  EXPECT_EQ(list[0]["id"], "onokom-gr-1-mb-b");
  EXPECT_EQ(list[10]["id"], "wb-led");
  EXPECT_EQ(list[4]["params"].size(), 1u);

  // Deleting an id that does not exist gets the same success answer as a real deletion.
  for (const char* id : {"wb-led", "no-such-template"}) {
    auto deleted = bridge_.Request("DELETE", std::string("/api/library/") + id);
    EXPECT_EQ(deleted.status, 200) << id;
    EXPECT_EQ(deleted.body, "{\"ok\":true}\n") << id;
  }
  auto ids = libraryIDs();
  EXPECT_EQ(ids.size(), 22u);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "wb-led"), ids.end());

  ASSERT_EQ(bridge_.Stop(), 0);
  // The restart seeds the built-in templates again, so the deleted one is back at its old place in
  // the list.
  ASSERT_TRUE(bridge_.Start()) << bridge_.log();
  ids = libraryIDs();
  ASSERT_EQ(ids.size(), 23u);
  EXPECT_EQ(ids[10], "wb-led");
}

TEST_F(TemplatesTest, CreatesTheExactDeviceFromGenericRelay) {
  // No slaveId is sent, so the answer shows the default of 1.
  auto a = post("/api/devices/from-template", json{{"templateId", "generic-relay"}, {"gatewayId", gw_}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  json d = parse(a);
  EXPECT_GT(d["id"].get<int64_t>(), 0);
  EXPECT_EQ(d["gatewayId"], gw_);
  EXPECT_EQ(d["name"], "Универсальное реле (1 канал)");
  EXPECT_EQ(d["type"], "relay");
  EXPECT_EQ(d["icon"], "relay");
  EXPECT_EQ(d["slaveId"], 1);
  EXPECT_EQ(d["pollSeconds"], 5);
  EXPECT_EQ(d["mqttPrefix"], "");
  EXPECT_EQ(d["templateId"], "generic-relay");
  EXPECT_EQ(d["enabled"], true);
  EXPECT_EQ(d["sort"], 1);
  ASSERT_EQ(d["params"].size(), 1u);
  const json& p = d["params"][0];
  EXPECT_EQ(p["deviceId"], d["id"]);
  EXPECT_EQ(p["pkey"], "state");
  EXPECT_EQ(p["sort"], 0);
  EXPECT_EQ(p["mqttTopic"], "");
  EXPECT_EQ(p["commandTopic"], "");
  EXPECT_EQ(p["mqttRetain"], true);
}

TEST_F(TemplatesTest, CreateRefusesBadBodiesUnknownTemplatesAndTakenAddresses) {
  // Takes Modbus address 3 on the gateway, which the last case then tries to reuse.
  createFrom("generic-relay", 3);
  const std::string taken = "Modbus-адрес 3 уже занят другим устройством на этом шлюзе";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "неверный JSON"},
      {"{\"templateId\":", 400, "неверный JSON"},
      {"{\"templateId\":\"generic-relay\",\"slaveId\":1.5}", 400, "неверный JSON"},
      {"{\"templateId\":\"nope\",\"gatewayId\":" + std::to_string(gw_) + "}", 404, "шаблон не найден"},
      {"{\"templateId\":\"nope\",\"gatewayId\":0}", 404, "шаблон не найден"},
      {"{\"templateId\":\"generic-temp\",\"gatewayId\":" + std::to_string(gw_) + ",\"slaveId\":3}", 409, taken},
  };
  for (const Case& c : cases) {
    auto a = post("/api/devices/from-template", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(errorOf(a), c.error) << c.body;
  }
  // Only the relay from the start of the test exists, so no refused request created anything.
  EXPECT_EQ(store().ListAllDevices().value().size(), 1u);

  // A gateway that does not exist is left to the database: nothing is created.
  auto missing = post("/api/devices/from-template", json{{"templateId", "generic-relay"}, {"gatewayId", 999}}.dump());
  EXPECT_EQ(missing.status, 500) << missing.body;
  EXPECT_EQ(store().ListAllDevices().value().size(), 1u);
}

// Every parameter of every shipped template, as the device row it becomes, keeps the bounds the
// API holds hand-made parameters to; so does the device a template makes.
TEST_F(TemplatesTest, EveryShippedTemplateKeepsTheBounds) {
  json list = parse(bridge_.Get("/api/library"));
  ASSERT_EQ(list.size(), 23u);
  size_t checked = 0;
  // Each template is turned into the device it would make and checked like one the API receives.
  for (const json& t : list) {
    Device d;
    d.Name = t["name"];
    d.Type = t["type"];
    d.Icon = t["icon"];
    d.PollSeconds = t["pollSeconds"];
    d.TemplateID = t["id"];
    auto device = core::ValidateDevice(d);
    EXPECT_TRUE(device.has_value()) << t["id"] << ": " << device.error().text;
    for (const json& row : t["params"]) {
      auto p = core::ParameterFromJson(row);
      ASSERT_TRUE(p.has_value()) << t["id"] << " " << row.dump();
      // Topics are cleared so that only the fields the template itself supplies are checked.
      p->MqttTopic.clear();
      p->CommandTopic.clear();
      auto st = core::ValidateParameter(*p);
      EXPECT_TRUE(st.has_value()) << t["id"] << " / " << p->PKey << ": " << st.error().text;
      ++checked;
    }
  }
  // More rows than templates shows that the loop walked the parameter lists, not only the device
  // fields.
  EXPECT_GT(checked, 23u);
}

// A template changed in the library file so that one parameter breaks a bound makes nothing and
// syncs nothing; a device that would break one is not created.
TEST_F(TemplatesTest, OutOfBoundsTemplatesAndDevicesAreRefused) {
  // The relay is made while the template is still valid, so there is a device to sync.
  int64_t relay = createFrom("generic-relay", 1)["id"];
  // 70000 is outside the 16-bit register range, and every parameter of the template gets it.
  execLibrary("UPDATE lib_params SET address = 70000 WHERE template_id = 'generic-relay'");
  const std::string broken =
      "шаблон «generic-relay» / параметр «state»: адрес регистра (address): допустимо от 0 до 65535, получено 70000";
  const std::string gw = std::to_string(gw_);
  const std::string sync = "/api/devices/" + std::to_string(relay) + "/sync-from-template";
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/api/devices/from-template", R"({"templateId":"generic-relay","slaveId":2,"gatewayId":)" + gw + "}", broken},
      {sync, "", broken},
      {sync + "?full=1", "", broken},
      {"/api/devices/from-template", R"({"templateId":"generic-temp","slaveId":300,"gatewayId":)" + gw + "}",
       "адрес slave (slaveId): допустимо от 1 до 247, получено 300"},
      {"/api/devices/from-template", R"({"templateId":"generic-temp","slaveId":4,"mqttPrefix":"a/#","gatewayId":)" + gw + "}",
       "MQTT-префикс (mqttPrefix): символы «+», «#» и NUL недопустимы"},
  };
  for (const Case& c : cases) {
    auto a = post(c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(errorOf(a), c.error) << c.path << " " << c.body;
  }
  // Nothing was created, and the failed syncs left the relay's only parameter at its original
  // address 0.
  auto devices = store().ListAllDevices().value();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].Params.size(), 1u);
  EXPECT_EQ(devices[0].Params[0].Address, 0);
}

// Two devices are made directly in the store: one with no template and one bound to a template id
// the library lacks. The cases go through the refusals in the order a request meets them: a bad
// id, an unknown device, no template, then a missing template.
TEST_F(TemplatesTest, SyncRefusalsInTheirOrder) {
  Device byHand;
  byHand.GatewayID = gw_;
  byHand.Name = "hand";
  byHand.SlaveID = 5;
  int64_t hand = *store().CreateDevice(byHand);
  Device orphan = byHand;
  orphan.SlaveID = 6;
  orphan.TemplateID = "gone";
  int64_t gone = *store().CreateDevice(orphan);

  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/devices/abc/sync-from-template", 400, "неверный id"},
      {"/api/devices/99999/sync-from-template", 404, "не найдено"},
      {"/api/devices/" + std::to_string(hand) + "/sync-from-template", 409, "устройство не привязано к шаблону"},
      {"/api/devices/" + std::to_string(gone) + "/sync-from-template?full=1", 404, "шаблон не найден в библиотеке"},
  };
  for (const Case& c : cases) {
    auto a = post(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(errorOf(a), c.error) << c.path;
  }
  // A refused sync leaves the device bound to the missing template.
  EXPECT_EQ(store().GetDevice(gone).value().TemplateID, "gone");
}

TEST_F(TemplatesTest, PlainSyncAddsMissingAndFullRefreshKeepsTheUsersChoices) {
  json d = createFrom("wb-m1w2", 1);
  int64_t id = d["id"];
  const std::string path = "/api/devices/" + std::to_string(id) + "/sync-from-template";
  auto params = paramsByKey(id);
  ASSERT_EQ(params.size(), 6u);
  std::vector<std::string> keys;
  // The order of keys follows the creation answer, so keys[4] and keys[5] name the last two
  // parameters listed there.
  for (const json& p : d["params"]) keys.push_back(p["pkey"]);

  // The user drops two parameters and makes the first one their own.
  ASSERT_TRUE(store().DeleteParam(params[keys[4]].ID).has_value());
  ASSERT_TRUE(store().DeleteParam(params[keys[5]].ID).has_value());
  Parameter mine = params[keys[0]];
  const Parameter original = mine;
  mine.Name = "Котельная";
  mine.MqttTopic = "house/boiler_room";
  mine.PollSeconds = 60;
  mine.Enabled = false;
  // Address and Scale come from the template and are what a full refresh restores; Name, topic,
  // poll period and Enabled are the user's and stay.
  mine.Address = original.Address + 100;
  mine.Scale = 7;
  ASSERT_TRUE(store().UpdateParam(mine).has_value());

  auto plain = post(path);
  ASSERT_EQ(plain.status, 200) << plain.body;
  // The plain sync puts back the two deleted parameters, and a second run finds nothing to add.
  EXPECT_EQ(parse(plain), (json{{"ok", true}, {"added", 2}}));
  EXPECT_EQ(parse(post(path)), (json{{"ok", true}, {"added", 0}}));
  auto after = paramsByKey(id);
  EXPECT_EQ(after.size(), 6u);
  EXPECT_EQ(after[keys[0]].Address, original.Address + 100);  // the plain sync changes nothing

  // Only an exact "1", "true" or "yes" asks for the full refresh.
  struct Case {
    const char* query;
    bool full;
  } cases[] = {{"?full=TRUE", false}, {"?full=on", false}, {"?full=", false},
               {"?full=yes", true},   {"?full=1", true},   {"?full=true&full=no", true}};
  // The first full refresh restores the one parameter the user changed; the later ones find
  // nothing that differs.
  int refreshes = 0;
  // The cases show that matching is exact and case-sensitive, and that when full is given twice
  // the first value decides.
  for (const Case& c : cases) {
    auto a = post(path + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    // refreshes++ == 0 expects updated 1 only for the first full case (?full=yes) and 0
    // afterwards.
    json want = c.full ? json{{"ok", true}, {"added", 0}, {"updated", refreshes++ == 0 ? 1 : 0}, {"full", true}}
                       : json{{"ok", true}, {"added", 0}};
    EXPECT_EQ(parse(a), want) << c.query;
  }

  Parameter got = paramsByKey(id)[keys[0]];
  EXPECT_EQ(got.Name, "Котельная");
  EXPECT_EQ(got.MqttTopic, "house/boiler_room");
  EXPECT_EQ(got.PollSeconds, 60);
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.Address, original.Address);
  EXPECT_DOUBLE_EQ(got.Scale, original.Scale);
}

// An installation whose library still holds revision 4 of the boiler adapter gets revision 5 at
// the next start, and its boiler devices get exactly the parameters they lack.
TEST_F(TemplatesTest, StartUpGivesDevicesTheParametersOfARewrittenTemplate) {
  // Two devices come from the boiler template and one from the relay; the relay must come through
  // the start-up step untouched.
  int64_t first = createFrom("ecto-boiler-v2", 1)["id"];
  int64_t second = createFrom("ecto-boiler-v2", 2)["id"];
  int64_t relay = createFrom("generic-relay", 3)["id"];
  // Stopped so that the store and the library are edited without the bridge running.
  ASSERT_EQ(bridge_.Stop(), 0);

  auto before = store().ListParams(first).value();
  ASSERT_EQ(before.size(), 34u);
  const Parameter gone1 = before[3];
  const Parameter gone2 = before[20];
  // Two parameters gone from the first device and one from the second make the 3 additions in 2
  // devices that the log must report.
  ASSERT_TRUE(store().DeleteParam(gone1.ID).has_value());
  ASSERT_TRUE(store().DeleteParam(gone2.ID).has_value());
  ASSERT_TRUE(store().DeleteParam(store().ListParams(second).value()[7].ID).has_value());
  // The highest sort before the deletions; the re-added parameters must be placed after it.
  const int32_t highest = before.back().Sort;
  // Closes the test's connection before the restart; store() reopens it on the next call.
  store_.reset();
  // Rolling the stored revision back to 4 makes the start see an older built-in template and
  // rewrite it, bringing revision 5.
  execLibrary("UPDATE lib_templates SET builtin_rev = 4 WHERE id = 'ecto-boiler-v2'");

  ASSERT_TRUE(bridge_.Start()) << bridge_.log();
  EXPECT_NE(bridge_.log().find("Шаблон ecto-boiler-v2 обновлён → добавлено 3 параметров в 2 устройствах"),
            std::string::npos)
      << bridge_.log();
  // Index 15 is where the boiler template sits in the catalogue order.
  auto rev = parse(bridge_.Get("/api/library"))[15];
  EXPECT_EQ(rev["id"], "ecto-boiler-v2");
  EXPECT_EQ(rev["builtinRev"], 5);

  auto firstNow = store().ListParams(first).value();
  ASSERT_EQ(firstNow.size(), 34u);
  EXPECT_EQ(firstNow[32].PKey, gone1.PKey);  // appended after the device's highest sort
  // With highest being the last sort before deletion, the two re-added rows get highest + 1 and
  // highest + 2, in the order they were listed before.
  EXPECT_EQ(firstNow[32].Sort, highest + 1);
  EXPECT_EQ(firstNow[33].PKey, gone2.PKey);
  EXPECT_EQ(firstNow[33].Sort, highest + 2);
  EXPECT_EQ(store().ListParams(second).value().size(), 34u);
  EXPECT_EQ(store().ListParams(relay).value().size(), 1u);

  // Rewritten again with nothing left to add.
  ASSERT_EQ(bridge_.Stop(), 0);
  // The same rollback again; now every device already has every parameter, so the log reports none
  // to add.
  execLibrary("UPDATE lib_templates SET builtin_rev = 4 WHERE id = 'ecto-boiler-v2'");
  ASSERT_TRUE(bridge_.Start()) << bridge_.log();
  EXPECT_NE(bridge_.log().find("Шаблон ecto-boiler-v2 обновлён (новых параметров для существующих устройств нет)"),
            std::string::npos)
      << bridge_.log();
}

}  // namespace
}  // namespace velmora::testing
