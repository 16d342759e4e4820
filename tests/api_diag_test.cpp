// Bus diagnostics through the real binary: an RTU-over-TCP slave that answers, then goes
// silent, answers with a damaged CRC, answers with an exception; in each phase exactly the
// counter of that fault moves, for the gateway and for its device. Then /metrics passes
// promtool and a real Prometheus server scrapes it and answers a query for one of its series.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <httplib.h>

#include "modbus/rtu_framing.h"
#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

enum class Mode { Answer, Silent, BadCrc, Exception };

// An RTU answer to any read: zeros for what was asked, or the fault of the current mode.
ScriptedSlave::Reply reply(Mode mode, const std::vector<uint8_t>& req) {
  if (mode == Mode::Silent || req.size() < 8) return {};
  std::vector<uint8_t> out{req[0], req[1]};
  if (mode == Mode::Exception) {
    out[1] |= 0x80;
    out.push_back(0x02);  // illegal data address
  } else {
    const uint16_t quantity = static_cast<uint16_t>(req[4] << 8 | req[5]);
    out.push_back(static_cast<uint8_t>(2 * quantity));
    out.insert(out.end(), 2 * quantity, 0);
  }
  uint16_t crc = modbus::Crc16(out);
  if (mode == Mode::BadCrc) crc ^= 0xFFFF;
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return {out};
}

class DiagAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge.Start()) << bridge.log();
    slave = ScriptedSlave::Start(ScriptedSlave::Framing::Rtu,
                                 [this](const std::vector<uint8_t>& req) { return reply(mode.load(), req); });
    ASSERT_TRUE(slave);
    json gw = TcpGateway("Линия \"1\"", slave->Port());
    gw["connType"] = "tcp";  // RTU over TCP: a shared line
    gw["timeoutMs"] = 200;
    gateway = CreateGateway(bridge, gw);
    device = CreateDevice(bridge, {{"gatewayId", gateway}, {"name", "Котёл"}, {"slaveId", 1}, {"enabled", true},
                                   {"pollSeconds", -1}});
    AddParam(bridge, device, {{"pkey", "t"}, {"name", "Температура"}, {"enabled", true}});
  }

  json diag() { return Body(bridge.Get("/api/diag")); }
  static json find(const json& list, const char* key, int64_t id) {
    for (const json& f : list) {
      if (f[key] == id) return f;
    }
    return json();
  }
  json gatewayFigures() { return find(diag()["gateways"], "gatewayId", gateway); }
  json deviceFigures() { return find(diag()["devices"], "deviceId", device); }
  // Waits until the gateway's counter `key` since the last reset reaches `n`.
  bool waitCount(const std::string& key, int n) {
    return WaitFor([&] { return gatewayFigures()["sinceReset"].value(key, 0) >= n; }, 20s);
  }

  TempDir dir;
  Bridge bridge{dir};
  std::atomic<Mode> mode{Mode::Answer};
  std::unique_ptr<ScriptedSlave> slave;
  int64_t gateway = 0, device = 0;
};

TEST_F(DiagAPI, EachFaultMovesExactlyItsCounter) {
  struct Phase {
    Mode mode;
    const char* counter;
  };
  const Phase phases[] = {
      {Mode::Answer, "answers"}, {Mode::Silent, "timeouts"}, {Mode::BadCrc, "crcErrors"}, {Mode::Exception, "exceptions"},
  };
  const char* faults[] = {"answers", "timeouts", "crcErrors", "framingErrors", "exceptions", "otherErrors"};
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.counter);
    // Once one request of the new kind has ended, every later one reached the slave after the
    // switch (one request at a time on the line): the reset then starts a clean count.
    mode = p.mode;
    ASSERT_TRUE(Call(bridge, "POST", "/api/diag/reset?gateway=" + std::to_string(gateway))["ok"] == true);
    ASSERT_TRUE(waitCount(p.counter, 1)) << diag().dump();
    Call(bridge, "POST", "/api/diag/reset?gateway=" + std::to_string(gateway));
    ASSERT_TRUE(waitCount(p.counter, 3)) << diag().dump();
    for (const json& f : {gatewayFigures(), deviceFigures()}) {
      const json& c = f["sinceReset"];
      // Requests are counted when they end, so a snapshot holds whole requests only.
      EXPECT_EQ(c["requests"], c[p.counter]) << f.dump();
      for (const char* other : faults) {
        if (std::string(other) != p.counter) {
          EXPECT_EQ(c[other], 0) << other << " in " << f.dump();
        }
      }
      EXPECT_EQ(c["reconnects"], 0);
    }
  }
  json g = gatewayFigures();
  EXPECT_EQ(g["name"], "Линия \"1\"");
  EXPECT_EQ(g["lineShared"], true);
  EXPECT_TRUE(g["busyShare"].is_number());
  EXPECT_EQ(g["total"]["exceptionsByCode"]["2"], g["total"]["exceptions"]);
  EXPECT_GT(g["total"]["timeouts"], 0);
  EXPECT_GT(g["total"]["answers"], 0);
  ASSERT_EQ(g["hour"].size(), 60u);
  EXPECT_GT(g["hour"].back()[0], 0);  // this minute's requests
  EXPECT_EQ(bridge.Request("POST", "/api/diag/reset?gateway=x").status, 400);
}

TEST_F(DiagAPI, MetricsPassPromtoolAndAPrometheusServerScrapesThem) {
  ASSERT_TRUE(waitCount("answers", 3));
  HttpAnswer m = bridge.Get("/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("gateway_name=\"Линия \\\"1\\\"\""), std::string::npos) << m.body;

  WriteFile(dir.file("metrics.txt"), m.body);
  Process promtool({"/bin/sh", "-c", "promtool check metrics < " + dir.file("metrics.txt")}, dir.file("promtool.log"));
  EXPECT_EQ(promtool.Wait(30s), 0) << promtool.Output();

  const int promPort = FreePort();
  WriteFile(dir.file("prometheus.yml"),
            "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: velmora\n    static_configs:\n"
            "      - targets: ['" + bridge.addr() + "']\n");
  Process prometheus({"prometheus", "--config.file=" + dir.file("prometheus.yml"),
                      "--storage.tsdb.path=" + dir.file("tsdb"), "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                     dir.file("prometheus.log"));
  httplib::Client client("127.0.0.1", promPort);
  std::string answer;
  bool found = WaitFor(
      [&] {
        auto res = client.Get("/api/v1/query?query=velmora_gateway_requests_total%7Bgateway%3D%22" +
                              std::to_string(gateway) + "%22%7D");
        if (!res || res->status != 200) return false;
        answer = res->body;
        json j = json::parse(answer, nullptr, false);
        return !j.is_discarded() && j["status"] == "success" && !j["data"]["result"].empty();
      },
      60s);
  EXPECT_TRUE(found) << answer << "\n" << prometheus.Output();
  prometheus.Stop(SIGTERM);
  if (found) {
    json j = json::parse(answer);
    const json& series = j["data"]["result"][0];
    EXPECT_EQ(series["metric"]["gateway_name"], "Линия \"1\"");
    EXPECT_GT(std::stod(series["value"][1].get<std::string>()), 0);
  }
}

}  // namespace
}  // namespace velmora::testing
