// The traffic log endpoint against real polling: filters, "since", "limit", the reading of
// odd query values, and the entry's JSON form for good and failed requests.
#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Two TCP slaves: bad is set with SetException(2), so reads of d3 fail, while G1 polls d1 and d2
// on good; the log thus carries successes and failures from two gateways.
class TrafficLogAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge.Start()) << bridge.log();
    good = ModbusSlave::StartTcp();
    bad = ModbusSlave::StartTcp();
    ASSERT_TRUE(good && bad);
    bad->SetException(2);
    g1 = CreateGateway(bridge, TcpGateway("G1", good->Port()));
    g2 = CreateGateway(bridge, TcpGateway("G2", bad->Port()));
    d1 = device(g1, 1);
    d2 = device(g1, 2);
    d3 = device(g2, 1);
  }
  int64_t device(int64_t gw, int slave) {
    int64_t id = CreateDevice(bridge, {{"gatewayId", gw}, {"name", "D" + std::to_string(slave)}, {"slaveId", slave},
                                       {"enabled", true}, {"pollSeconds", -1}});
    // The one parameter's name comes back as paramName in each entry; the failed-entry test checks
    // it.
    AddParam(bridge, id, {{"pkey", "v"}, {"name", "Значение"}, {"enabled", true}});
    return id;
  }
  json log(const std::string& query) { return Body(bridge.Get("/api/modbus/log" + query)); }
  // Stops polling and waits until the log stops growing.
  void quiet() {
    for (int64_t gw : {g1, g2}) {
      // Replacing each gateway with a disabled one named "off" on port 1 stops its polling.
      Call(bridge, "PUT", "/api/gateways/" + std::to_string(gw), TcpGateway("off", 1, false));
    }
    int64_t last = -1;
    // Finishes only when two samples 300 ms apart show the same newest id; last starts at -1, so
    // the first sample never counts.
    ASSERT_TRUE(WaitFor(
        [&] {
          int64_t now = Ids(log("?limit=1")).back();
          bool still = now == last;
          last = now;
          std::this_thread::sleep_for(300ms);
          return still;
        },
        30s));
  }

  TempDir dir;
  Bridge bridge{dir};
  std::unique_ptr<ModbusSlave> good, bad;
  int64_t g1 = 0, g2 = 0, d1 = 0, d2 = 0, d3 = 0;
};

// Equal neighbours count as not rising, so a duplicated id fails; empty or single lists pass.
bool rising(const std::vector<int64_t>& ids) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return false;
  }
  return true;
}

TEST_F(TrafficLogAPI, FiltersSinceAndLimit) {
  // At least 600 entries overall means more are held than the 500 a plain query returns, so the
  // limit checks have something to cut.
  ASSERT_TRUE(WaitFor([&] { return log("?device=" + std::to_string(d3)).size() >= 20 && log("?limit=2000").size() >= 600; }, 60s));
  quiet();

  json all = log("");
  ASSERT_EQ(all.size(), 500u);
  EXPECT_TRUE(rising(Ids(all)));
  int64_t newest = Ids(all).back();
  EXPECT_EQ(Ids(log("?limit=1")), std::vector<int64_t>{newest});
  // Each unreadable value is ignored, so the answer equals the unfiltered default list.
  for (std::string odd : {"?limit=0", "?limit=-5", "?limit=abc", "?gateway=abc", "?gateway=&device=x1"}) {
    EXPECT_EQ(log(odd), all) << odd;
  }
  size_t held = log("?limit=2000").size();
  // min because the store may hold fewer than 1000 entries.
  EXPECT_EQ(log("?limit=1000").size(), std::min<size_t>(1000, held));
  EXPECT_EQ(Ids(log("?limit=2000")).back(), newest);

  json byGateway = log("?limit=200&gateway=" + std::to_string(g1));
  EXPECT_EQ(byGateway.size(), 200u);
  for (const auto& e : byGateway) EXPECT_EQ(e["gatewayId"], g1);
  json byDevice = log("?limit=200&gateway=" + std::to_string(g1) + "&device=" + std::to_string(d2));
  EXPECT_FALSE(byDevice.empty());
  for (const auto& e : byDevice) EXPECT_EQ(e["deviceId"], d2);
  // G2 has no device d1, so gateway and device filters combine and leave an empty array.
  EXPECT_EQ(log("?gateway=" + std::to_string(g2) + "&device=" + std::to_string(d1)), json::array());
  // An id too large for int64 is not ignored like "abc": it filters everything out.
  EXPECT_EQ(bridge.Get("/api/modbus/log?gateway=99999999999999999999").body, "[]\n");

  // since is exclusive: since=newest-10 returns newest-9 through newest, ten entries, and
  // since=newest returns none.
  json since = log("?since=" + std::to_string(newest - 10));
  EXPECT_EQ(Ids(since).front(), newest - 9);
  EXPECT_EQ(since.size(), 10u);
  EXPECT_EQ(bridge.Get("/api/modbus/log?since=" + std::to_string(newest)).body, "[]\n");
}

TEST_F(TrafficLogAPI, EntriesOfGoodAndFailedReads) {
  ASSERT_TRUE(WaitFor([&] { return !log("?device=" + std::to_string(d3)).empty() && !log("?device=" + std::to_string(d1)).empty(); }));
  std::string raw = bridge.Get("/api/modbus/log?limit=1&device=" + std::to_string(d1)).body;
  // Drops the leading '[' and the trailing "]\n", leaving the object text for Keys.
  raw = raw.substr(1, raw.size() - 3);  // the one object of "[...]\n"
  // Keys keeps written order, so this also checks field order of a good entry, which has values
  // and no err.
  EXPECT_EQ(Keys(raw), (std::vector<std::string>{"id", "ts", "gatewayId", "deviceId", "slaveId", "op", "regType",
                                                 "address", "quantity", "values", "ok", "durMs", "paramPKey",
                                                 "paramName", "deviceName"}));
  json failed = log("?limit=1&device=" + std::to_string(d3))[0];
  EXPECT_FALSE(failed["ok"].get<bool>());
  EXPECT_FALSE(failed.contains("values"));
  EXPECT_TRUE(failed.contains("err"));
  EXPECT_EQ(failed["paramName"], "Значение");
}

}  // namespace
}  // namespace velmora::testing
