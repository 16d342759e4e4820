// The value history through the real binary: what the poller reads of a libmodbus slave comes
// back from GET /api/params/{id}/history as points of the hour and minutes of the day, a silent
// slave as a gap, and the route answers like the API's other parameter routes; with no memory
// given to it (-history-mb 0) the bridge keeps none.
#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

class HistoryAPI : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge.Start()) << bridge.log(); }

  json history(int64_t param) { return Body(bridge.Get("/api/params/" + std::to_string(param) + "/history")); }

  // The values of the hour's points, nulls included.
  std::vector<json> values(int64_t param) {
    std::vector<json> out;
    json h = history(param);
    for (const auto& p : h["hour"]) out.push_back(p[1]);
    return out;
  }
  bool holds(int64_t param, const json& value) {
    auto all = values(param);
    return std::find(all.begin(), all.end(), value) != all.end();
  }

  TempDir dir;
  Bridge bridge{dir};
};

TEST_F(HistoryAPI, ReadsBecomePointsAndMinutes) {
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  slave->SetHolding(10, 215);
  slave->SetCoil(3, true);
  int64_t gw = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}, {"pollSeconds", 1}});
  int64_t temp = AddParam(bridge, dev, {{"pkey", "t"}, {"address", 10}, {"scale", 0.1}, {"enabled", true}});
  int64_t relay = AddParam(bridge, dev, {{"pkey", "r"}, {"regType", "coil"}, {"address", 3}, {"enabled", true}});

  ASSERT_TRUE(WaitFor([&] { return holds(temp, 21.5) && holds(relay, 1); })) << history(temp).dump();
  slave->SetHolding(10, 230);
  slave->SetCoil(3, false);
  ASSERT_TRUE(WaitFor([&] { return holds(temp, 23) && holds(relay, 0); })) << history(temp).dump();

  std::string body = bridge.Get("/api/params/" + std::to_string(temp) + "/history").body;
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"bool", "day", "hour", "now"}));
  json h = json::parse(body);
  EXPECT_EQ(h["bool"], false);
  EXPECT_EQ(history(relay)["bool"], true);
  // Points in time order, none later than the bridge's now; the running minute spans both values.
  int64_t now = h["now"], last = 0;
  for (const auto& p : h["hour"]) {
    EXPECT_GE(p[0].get<int64_t>(), last);
    last = p[0];
  }
  EXPECT_LE(last, now);
  json minute = h["day"].back();
  EXPECT_EQ(minute[0].get<int64_t>() % 60, 0);
  EXPECT_LE(minute[1].get<double>(), minute[2].get<double>());
  EXPECT_LE(minute[2].get<double>(), minute[3].get<double>());
  EXPECT_EQ(minute[3], 23);

  // A silent slave: one null breaks the line, and the next good read carries on.
  slave->SetAnswering(false);
  ASSERT_TRUE(WaitFor([&] { return holds(temp, nullptr); })) << history(temp).dump();
  slave->SetAnswering(true);
  ASSERT_TRUE(WaitFor([&] { return values(temp).back() == 23; })) << history(temp).dump();
  auto all = values(temp);
  EXPECT_EQ(std::count(all.begin(), all.end(), nullptr), 1);
}

TEST_F(HistoryAPI, AnswersLikeTheOtherParameterRoutes) {
  struct Case {
    std::string path;
    int status;
    json body;
  };
  int64_t gw = CreateGateway(bridge, TcpGateway("Off", 1, false));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}});
  int64_t text = AddParam(bridge, dev, {{"pkey", "s"}, {"dataType", "string"}, {"quantity", 4}, {"enabled", true}});
  const Case cases[] = {
      {"/api/params/abc/history", 400, {{"error", "неверный id"}}},
      {"/api/params/999/history", 404, {{"error", "не найдено"}}},
      {"/api/params/" + std::to_string(text) + "/history", 200, nullptr},
  };
  for (const Case& c : cases) {
    HttpAnswer a = bridge.Get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (!c.body.is_null()) {
      EXPECT_EQ(Body(a), c.body) << c.path;
    }
  }
  json unread = history(text);
  EXPECT_EQ(unread["hour"], json::array());
  EXPECT_EQ(unread["day"], json::array());
  Call(bridge, "DELETE", "/api/params/" + std::to_string(text));
  EXPECT_EQ(bridge.Get("/api/params/" + std::to_string(text) + "/history").status, 404);
}

// Reads go on as ever, and the route answers with empty lists.
TEST(HistoryAPIOff, NoMemoryKeepsNoHistory) {
  TempDir dir;
  Bridge bridge(dir, {"-history-mb", "0"});
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  slave->SetHolding(10, 215);
  int64_t gw = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  int64_t dev = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D"}, {"enabled", true}, {"pollSeconds", 1}});
  int64_t temp = AddParam(bridge, dev, {{"pkey", "t"}, {"address", 10}, {"scale", 0.1}, {"enabled", true}});
  auto read = [&] {
    const json status = Body(bridge.Get("/api/status"));  // kept: the loop must not walk a temporary
    for (const auto& p : status["params"]) {
      if (p["paramId"] == temp && p["online"] == true && p["value"] == 21.5) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(read)) << bridge.log();
  json h = Body(bridge.Get("/api/params/" + std::to_string(temp) + "/history"));
  EXPECT_EQ(h["hour"], json::array()) << h.dump();
  EXPECT_EQ(h["day"], json::array());
  EXPECT_NE(bridge.log().find("-history-mb 0"), std::string::npos) << bridge.log();
}

}  // namespace
}  // namespace velmora::testing
