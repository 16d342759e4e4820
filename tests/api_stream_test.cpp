// The two event streams over real connections: headers, the status cadence, the traffic
// backlog followed by live entries without duplicates (also across a reconnect), keep-alive
// pings, and streams that end when their client goes away or the bridge shuts down.
#include <csignal>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class StreamAPI : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge.Start()) << bridge.log(); }

  // One enabled gateway polling one device as fast as it can.
  void startTraffic() {
    slave = ModbusSlave::StartTcp();
    ASSERT_TRUE(slave);
    gateway = CreateGateway(bridge, TcpGateway("G", slave->Port()));
    device = CreateDevice(bridge, {{"gatewayId", gateway}, {"name", "D"}, {"enabled", true}, {"pollSeconds", -1}});
    AddParam(bridge, device, {{"pkey", "v"}, {"enabled", true}});
  }
  int64_t newestID() {
    json last = Body(bridge.Get("/api/modbus/log?limit=1"));
    return last.empty() ? 0 : last[0]["id"].get<int64_t>();
  }

  TempDir dir;
  Bridge bridge{dir};
  std::unique_ptr<ModbusSlave> slave;
  int64_t gateway = 0, device = 0;
};

std::vector<int64_t> eventIds(const std::vector<std::string>& events) {
  std::vector<int64_t> ids;
  for (const auto& e : events) {
    if (e.rfind("data: ", 0) != 0) continue;
    ids.push_back(json::parse(e.substr(6))["id"].get<int64_t>());
  }
  return ids;
}

bool strictlyRising(const std::vector<int64_t>& ids) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return false;
  }
  return true;
}

TEST_F(StreamAPI, StatusStreamSendsWholeObjectsAtItsPeriod) {
  EventReader reader(bridge.port(), "/api/stream");
  ASSERT_TRUE(reader.WaitCount(4)) << reader.Headers();
  std::string headers = reader.Headers();
  EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: text/event-stream"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cache-Control: no-cache"), std::string::npos) << headers;
  auto events = reader.Events();
  auto times = reader.Times();
  for (size_t k = 0; k < 4; ++k) {
    ASSERT_EQ(events[k].rfind("data: ", 0), 0u) << events[k];
    EXPECT_EQ(Keys(events[k].substr(6)), (std::vector<std::string>{"gateways", "mqtt", "params", "now"})) << events[k];
    // Never earlier than its tick: event k leaves at least k periods after the stream began.
    EXPECT_GE(times[k] - reader.opened(), k * 1500ms) << k;
  }
  // The status stream is the one request left out of the request log.
  EXPECT_EQ(bridge.log().find("GET /api/stream"), std::string::npos);
}

// A status event leaves in pieces as it is written: with more parameters than one piece holds,
// every event still arrives as one whole object carrying all of them.
TEST_F(StreamAPI, LargeStatusEventArrivesWhole) {
  constexpr size_t kParams = 150;
  slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  gateway = CreateGateway(bridge, TcpGateway("G", slave->Port()));
  device = CreateDevice(bridge, {{"gatewayId", gateway}, {"name", "D"}, {"enabled", true}, {"pollSeconds", -1}});
  for (size_t i = 0; i < kParams; ++i) {
    AddParam(bridge, device, {{"pkey", "p" + std::to_string(i)}, {"address", i}, {"enabled", true}});
  }
  EventReader reader(bridge.port(), "/api/stream");
  auto lastHasAll = [&] {
    auto events = reader.Events();
    if (events.empty()) return false;
    json last = json::parse(events.back().substr(6), nullptr, false);
    return !last.is_discarded() && last["params"].size() == kParams;
  };
  ASSERT_TRUE(WaitFor(lastHasAll, 30s));
  for (const auto& e : reader.Events()) {
    ASSERT_EQ(e.rfind("data: ", 0), 0u) << e;
    EXPECT_EQ(Keys(e.substr(6)), (std::vector<std::string>{"gateways", "mqtt", "params", "now"})) << e;
  }
}

TEST_F(StreamAPI, StreamsEndWhenTheirClientsGoAway) {
  int open = 0;
  {
    EventReader status(bridge.port(), "/api/stream");
    EventReader traffic(bridge.port(), "/api/modbus/stream?gateway=5");
    // Headers arrive once each handler runs on its connection's thread.
    ASSERT_TRUE(WaitFor([&] { return !status.Headers().empty() && !traffic.Headers().empty(); }));
    open = ThreadCount(bridge.process().pid());
  }
  // Both handlers notice the closed connections without anything to write to them (the
  // quiet traffic stream would not write for 20 seconds).
  EXPECT_TRUE(WaitFor([&] { return ThreadCount(bridge.process().pid()) <= open - 2; }, 5s))
      << ThreadCount(bridge.process().pid()) << " threads, " << open << " with both streams";
}

TEST_F(StreamAPI, TrafficStreamSendsBacklogThenLiveEntriesOnce) {
  startTraffic();
  ASSERT_TRUE(WaitFor([&] { return newestID() >= 30; }, 30s));
  std::vector<int64_t> first;
  {
    EventReader reader(bridge.port(), "/api/modbus/stream?gateway=" + std::to_string(gateway));
    ASSERT_TRUE(reader.WaitCount(80, 30s));
    first = eventIds(reader.Events());
  }
  ASSERT_GE(first.size(), 80u);
  EXPECT_EQ(first.front(), 1);  // everything held came first
  EXPECT_TRUE(strictlyRising(first));
  for (const auto& e : Body(bridge.Get("/api/modbus/log?since=0&limit=2000"))) {
    if (e["id"].get<int64_t>() > first.back()) break;
    EXPECT_EQ(e["gatewayId"], gateway);
  }

  // A client that comes back with the last id it saw continues right after it.
  EventReader again(bridge.port(), "/api/modbus/stream?since=" + std::to_string(first.back()));
  ASSERT_TRUE(again.WaitCount(40, 30s));
  std::vector<int64_t> second = eventIds(again.Events());
  EXPECT_EQ(second.front(), first.back() + 1);
  EXPECT_TRUE(strictlyRising(second));
}

TEST_F(StreamAPI, TrafficBacklogIsTheNewest500) {
  startTraffic();
  ASSERT_TRUE(WaitFor([&] { return newestID() >= 650; }, 60s));
  int64_t newest = newestID();
  EventReader reader(bridge.port(), "/api/modbus/stream");
  ASSERT_TRUE(reader.WaitCount(500, 30s));
  std::vector<int64_t> ids = eventIds(reader.Events());
  EXPECT_GE(ids.front(), newest - 499);
  EXPECT_LE(ids.front(), newest + 1);
  EXPECT_TRUE(strictlyRising(ids));
}

TEST_F(StreamAPI, QuietTrafficStreamPings) {
  EventReader reader(bridge.port(), "/api/modbus/stream?device=12345");
  ASSERT_TRUE(reader.WaitCount(1, 40s));
  EXPECT_EQ(reader.Events()[0], ": ping");
  EXPECT_GE(reader.Times()[0] - reader.opened(), 20s);
  EXPECT_NE(bridge.log().find("GET /api/modbus/stream"), std::string::npos);
}

TEST_F(StreamAPI, ShutdownEndsOpenStreams) {
  EventReader status(bridge.port(), "/api/stream");
  EventReader traffic(bridge.port(), "/api/modbus/stream");
  ASSERT_TRUE(status.WaitCount(1));
  ASSERT_TRUE(WaitFor([&] { return traffic.connected(); }));
  EXPECT_EQ(bridge.Stop(SIGTERM), 0) << bridge.log();
  EXPECT_TRUE(WaitFor([&] { return status.ended() && traffic.ended(); }));
}

}  // namespace
}  // namespace velmora::testing
