// What the whole-engine benchmarks share: medians and percentiles, the process's memory and CPU,
// and the engine with its real neighbours (a SQLite file, a mosquitto on loopback, the broker
// manager and the gateway manager).
#pragma once

#include <modbus/modbus.h>
#include <time.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "mqtt/mqttmgr.h"
#include "poller/modbuslog.h"
#include "poller/poller.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"

namespace velmora::bench {

inline void quiet(std::string_view) {}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

inline long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Single-register reads per second of a bare libmodbus loop on the same slave: the yardstick
// of the engine's throughput.
inline double bareLoop(int port, double seconds) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_connect(ctx);
  uint16_t regs[1];
  long n = 0;
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (modbus_read_registers(ctx, static_cast<int>(n % 10), 1, regs) == 1) ++n;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  modbus_close(ctx);
  modbus_free(ctx);
  return static_cast<double>(n) / elapsed;
}

struct Engine {
  testing::TempDir dir;
  testing::Broker broker;
  std::unique_ptr<core::Store> store;
  std::unique_ptr<velmora::mqtt::MQTTManager> mqtt;
  poller::ModbusLog log{2000};
  std::unique_ptr<poller::Manager> mgr;

  Engine() {
    store = std::move(*core::Store::Open(dir.file("bench.db")));
    broker.Start();
    MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker.port();
    cfg.BaseTopic = "bench";
    cfg.Enabled = true;
    mqtt = velmora::mqtt::NewMQTTManager();
    mqtt->Apply(cfg);
    testing::WaitFor([&] { return mqtt->Status().state == "online"; });
    mgr = std::make_unique<poller::Manager>(*store, *mqtt, log);
  }
  ~Engine() { mgr->StopAll(); }

  // A Modbus TCP gateway without pauses; with batching, requests of up to 125 registers.
  int64_t gateway(int port, bool batching = false) {
    Gateway g;
    g.Name = "bench";
    g.ConnType = ConnKind::TcpNative;
    g.Host = "127.0.0.1";
    g.Port = port;
    g.GapMs = -1;
    g.Enabled = true;
    g.BatchReads = batching;
    g.BatchSpan = kMaxBatchSpan;
    return *store->CreateGateway(g);
  }
  int64_t device(int64_t gw, int slave, int pollSeconds) {
    Device d;
    d.GatewayID = gw;
    d.Name = "dev" + std::to_string(slave);
    d.SlaveID = slave;
    d.MqttPrefix = d.Name;
    d.PollSeconds = pollSeconds;
    d.Enabled = true;
    return *store->CreateDevice(d);
  }
  int64_t param(int64_t dev, const std::string& key, int address, AccessKind access = AccessKind::R) {
    Parameter p;
    p.DeviceID = dev;
    p.PKey = key;
    p.Address = address;
    p.Scale = 0.1;
    p.Access = access;
    p.Enabled = true;
    return *store->CreateParam(p);
  }
};

}  // namespace velmora::bench
