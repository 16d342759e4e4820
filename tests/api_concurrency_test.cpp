// Many clients at once against one running bridge: mixed creates, updates, deletes, reads,
// commands and restores from 8 threads while two event streams stay open. Every answer must be
// one the API gives for that request, nothing may hang, slave addresses stay unique per
// gateway, and the database file is sound afterwards.
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::string request;
  int status;
  std::string body;
};

class Client {
 public:
  Client(const Bridge& bridge, int slavePort, unsigned seed) : bridge_(bridge), port_(slavePort), rng_(seed) {}

  // One random request; returns what is wrong with its answer, or "".
  std::string Step() {
    switch (pick(15)) {
      case 0: return send("POST", "/api/gateways", TcpGateway("G", port_, pick(3) == 0).dump(), {200});
      case 1: return send("PUT", "/api/gateways/" + id(), TcpGateway("G2", port_, pick(2) == 0).dump(), {200});
      case 2: return pick(4) == 0 ? send("DELETE", "/api/gateways/" + id(), "", {200}) : "";
      case 3:
        return send("POST", "/api/devices", device().dump(), {200, 409}, /*foreignKey=*/true);
      case 4: return send("PUT", "/api/devices/" + id(), device().dump(), {200, 409}, true);
      case 5: return send("DELETE", "/api/devices/" + id(), "", {200});
      case 6:
        return send("POST", "/api/devices/" + id() + "/params",
                    json{{"pkey", "p"}, {"address", pick(4)}, {"access", "rw"}, {"enabled", true}}.dump(), {200}, true);
      case 7: return send("PUT", "/api/params/" + id(), json{{"pkey", "q"}, {"enabled", true}}.dump(), {200, 404});
      case 8: return send("DELETE", "/api/params/" + id(), "", {200});
      case 9: return send("PUT", "/api/devices/order", json{{"ids", {pick(30), pick(30)}}}.dump(), {200});
      case 10: return send("PUT", "/api/devices/" + id() + "/rename", R"({"name":"R"})", {200});
      // A command answers with its outcome: written, refused by the configuration, or its
      // gateway just replaced and not yet connected, its slave busy or unreachable.
      case 11: return send("POST", "/api/params/" + id() + "/command", R"({"payload":"1"})", {200, 409, 502, 503, 504});
      case 12: return send("GET", pick(2) ? "/api/devices" : "/api/gateways", "", {200});
      case 13: return send("GET", pick(2) ? "/api/status" : "/api/modbus/log?limit=50", "", {200});
      default:
        if (pick(6) != 0) return send("GET", "/api/export", "", {200});
        return send("POST", "/api/import",
                    json{{"gateways", {{{"name", "I"}, {"devices", {{{"name", "ID"}, {"slaveId", 1}}}}}}}}.dump(),
                    {200});
    }
  }
  int requests() const { return requests_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string id() { return std::to_string(1 + pick(30)); }
  json device() {
    return {{"gatewayId", 1 + pick(12)}, {"name", "D"}, {"slaveId", 1 + pick(4)}, {"enabled", true},
            {"pollSeconds", pick(2) ? -1 : 1}};
  }
  // Creating under a parent that another client just deleted fails in the database.
  std::string send(const std::string& method, const std::string& path, const std::string& body,
                   std::set<int> expected, bool foreignKey = false) {
    ++requests_;
    HttpAnswer a = bridge_.Request(method, path, body);
    if (expected.count(a.status)) return "";
    if (foreignKey && a.status == 500 && a.body.find("FOREIGN KEY") != std::string::npos) return "";
    return method + " " + path + " " + body + " -> " + std::to_string(a.status) + " " + a.body;
  }

  const Bridge& bridge_;
  int port_;
  std::mt19937 rng_;
  int requests_ = 0;
};

TEST(ConcurrentAPI, MixedClientsWithOpenStreams) {
  TempDir dir;
  Bridge bridge(dir);
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  auto slave = ModbusSlave::StartTcp();
  ASSERT_TRUE(slave);
  for (int i = 0; i < 4; ++i) CreateGateway(bridge, TcpGateway("G", slave->Port(), i % 2 == 0));

  EventReader status(bridge.port(), "/api/stream");
  EventReader traffic(bridge.port(), "/api/modbus/stream");
  ASSERT_TRUE(status.WaitCount(1));

  std::mutex mu;
  std::vector<std::string> problems;
  std::atomic<int> total{0};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::thread> clients;
  for (unsigned t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      Client client(bridge, slave->Port(), 1000 + t);
      while (std::chrono::steady_clock::now() < deadline) {
        std::string problem = client.Step();
        if (!problem.empty()) {
          std::lock_guard lock(mu);
          problems.push_back(problem);
        }
      }
      total += client.requests();
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& p : problems) ADD_FAILURE() << p;
  EXPECT_GT(total.load(), 100);

  // Nothing hangs: the streams and ordinary requests still answer.
  size_t seen = status.Count();
  EXPECT_TRUE(status.WaitCount(seen + 2));
  EXPECT_FALSE(traffic.ended());
  EXPECT_EQ(bridge.Get("/api/version").status, 200);

  // No two devices of one gateway share an address.
  std::map<std::pair<int64_t, int>, int> addresses;
  for (const auto& d : Body(bridge.Get("/api/devices"))) {
    int count = ++addresses[{d["gatewayId"].get<int64_t>(), d["slaveId"].get<int>()}];
    EXPECT_EQ(count, 1) << d.dump();
  }

  status.Close();
  traffic.Close();
  EXPECT_EQ(bridge.Stop(SIGTERM), 0) << bridge.log();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(bridge.dbPath().c_str(), &db), SQLITE_OK);
  std::string result;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace velmora::testing
