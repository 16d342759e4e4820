// Figures of the bus diagnostics, in one run:
//
//   memory:     heap taken by the counters of 2,000 parameters (10 gateways x 10 devices x 20
//               parameters) after a simulated day of one read per parameter per second, fed
//               straight into the counters on a fast clock; and the CPU time per counted request.
//               Then the same day of reads fed into a value history with the bridge's default
//               budget (every read a new value, the most it can take): its bytes and heap.
//   throughput: one Modbus TCP gateway on loopback, gap -1, ten continuous parameters: reads per
//               second of the engine with the diagnostics counting every request and the value
//               history recording every read, against the same engine doing neither (the engine
//               as it was before both), and a bare libmodbus loop, in alternating rounds;
//               medians and ratios.
//
//   diag_bench [rounds=5] [seconds-per-round=2] [simulated-hours=24]
#include <malloc.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine.h"
#include "core/log.h"
#include "core/store.h"
#include "diag/diagnostics.h"
#include "history/history.h"
#include "mqtt/mqttmgr.h"
#include "poller/modbuslog.h"
#include "poller/poller.h"
#include "tests/support/modbus_slave.h"
#include "tests/support/process.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

using bench::bareLoop;
using bench::median;

size_t heapBytes() { return mallinfo2().uordblks; }

void memory(int hours) {
  constexpr int kGateways = 10, kDevices = 10, kParams = 20;
  const size_t before = heapBytes();
  const Clock::time_point t0 = Clock::now();
  auto d = std::make_unique<diag::Diagnostics>(t0);
  for (int g = 1; g <= kGateways; ++g) {
    std::vector<diag::Diagnostics::DeviceName> devices;
    for (int i = 1; i <= kDevices; ++i) devices.push_back({g * 100 + i, "device " + std::to_string(i)});
    d->Describe(g, "gateway " + std::to_string(g), g % 2 == 0, devices);
  }
  const size_t described = heapBytes();
  const std::string timeout = "request timed out";
  uint64_t requests = 0;
  const double cpu0 = bench::processCpuSeconds();
  for (int s = 0; s < hours * 3600; ++s) {
    const Clock::time_point now = t0 + std::chrono::seconds(s);
    for (int g = 1; g <= kGateways; ++g) {
      for (int i = 1; i <= kDevices; ++i) {
        for (int p = 0; p < kParams; ++p) {
          const bool ok = (requests % 97) != 0;  // about 1 % time-outs
          d->Request({g, g * 100 + i, ok, ok ? std::string_view() : std::string_view(timeout), ok ? 12 : 1000,
                      static_cast<int64_t>(requests % 7)},
                     now);
          ++requests;
        }
      }
    }
  }
  const double cpu = bench::processCpuSeconds() - cpu0;
  const size_t after = heapBytes();
  diag::Snapshot snap = d->Take(t0 + std::chrono::hours(hours));
  std::printf("memory: %d parameters, %zu gateway and %zu device records: %zu bytes after describing, %zu bytes "
              "after %d simulated hours (%llu requests)\n",
              kGateways * kDevices * kParams, snap.gateways.size(), snap.devices.size(), described - before,
              after - before, hours, static_cast<unsigned long long>(requests));
  std::printf("counting: %.1f ns CPU per request (one thread, no contention)\n", cpu * 1e9 / static_cast<double>(requests));
}

// The value history of the same 2,000 parameters over the same day, as the manager feeds it:
// one Record per read, on a made-up clock, under the default budget.
void historyMemory(int hours) {
  constexpr int kParams = 2000;
  const uint32_t start = 1'700'000'000;
  uint32_t now = start;
  const size_t before = heapBytes();
  auto hist = std::make_unique<history::History>(
      [&now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
  const double cpu0 = bench::processCpuSeconds();
  for (; now < start + static_cast<uint32_t>(hours) * 3600; ++now) {
    for (int p = 1; p <= kParams; ++p) hist->Record(p, p * 1000.0 + now * 0.001);
  }
  const double cpu = bench::processCpuSeconds() - cpu0;
  const double records = static_cast<double>(kParams) * hours * 3600;
  std::printf("history: %d parameters read every second for %d simulated hours, budget %zu MiB: %zu bytes accounted, "
              "%zu bytes of heap (%zu parameters kept); %.1f ns CPU per Record\n",
              kParams, hours, history::kDefaultBudgetBytes >> 20, hist->MemoryBytes(), heapBytes() - before,
              hist->Params(), cpu * 1e9 / records);
}

// The engine as it was before the counters and the value history: the traffic report goes to
// the log only, and a history with no budget returns from Record at once (the bridge's
// -history-mb 0).
class EngineBefore : public poller::Manager {
 public:
  EngineBefore(core::Store& store, mqtt::MQTTManager& mqtt, poller::ModbusLog& log) : Manager(store, mqtt, log) {
    ValueHistory().SetBudget(0);
  }
  void appendTraffic(poller::ModbusEntry entry) override { MbLog.Append(std::move(entry)); }
};

struct Rate {
  double perSecond = 0;
  double cpuUsPerRequest = 0;  // of the whole process: engine and slave threads alike
};

// Reads per second of one manager polling the gateway for `seconds`, and the CPU time the
// process spent per read meanwhile (less swayed by other load on the machine than wall time).
Rate engineRate(poller::Manager& mgr, poller::ModbusLog& log, int64_t gw, double seconds) {
  mgr.ReloadGateway(gw);
  testing::WaitFor([&] { return !log.Snapshot({}, 0, 1).empty(); });
  int64_t first = log.Snapshot({}, 0, 1).back().ID;
  const double cpu0 = bench::processCpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  int64_t last = log.Snapshot({}, 0, 1).back().ID;
  const double cpu = bench::processCpuSeconds() - cpu0;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  mgr.StopAll();
  const double n = static_cast<double>(last - first);
  return {n / elapsed, n > 0 ? cpu * 1e6 / n : 0};
}

void throughput(int rounds, double seconds) {
  auto slave = testing::ModbusSlave::StartTcp();
  testing::TempDir dir;
  auto store = std::move(*core::Store::Open(dir.file("bench.db")));
  Gateway g;
  g.Name = "bench";
  g.ConnType = ConnKind::TcpNative;
  g.Host = "127.0.0.1";
  g.Port = slave->Port();
  g.GapMs = -1;
  g.Enabled = true;
  const int64_t gw = *store->CreateGateway(g);
  Device d;
  d.GatewayID = gw;
  d.Name = "dev1";
  d.SlaveID = 1;
  d.MqttPrefix = "dev1";
  d.PollSeconds = -1;
  d.Enabled = true;
  const int64_t dev = *store->CreateDevice(d);
  for (int i = 0; i < 10; ++i) {
    Parameter p;
    p.DeviceID = dev;
    p.PKey = "p" + std::to_string(i);
    p.Address = i;
    p.Enabled = true;
    (void)store->CreateParam(p);
  }
  // No broker: values are unchanged after the first read, so nothing would be published anyway.
  auto mqtt = velmora::mqtt::NewMQTTManager();
  poller::ModbusLog withLog(2000), withoutLog(2000);
  poller::Manager with(*store, *mqtt, withLog);
  EngineBefore without(*store, *mqtt, withoutLog);

  std::vector<double> bare, on, off, onCpu, offCpu;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(bareLoop(slave->Port(), seconds));
    // Which engine goes first changes every round, so a drift in the machine's load hits both.
    Rate a, b;
    if (r % 2 == 0) {
      a = engineRate(without, withoutLog, gw, seconds);
      b = engineRate(with, withLog, gw, seconds);
    } else {
      b = engineRate(with, withLog, gw, seconds);
      a = engineRate(without, withoutLog, gw, seconds);
    }
    off.push_back(a.perSecond);
    on.push_back(b.perSecond);
    offCpu.push_back(a.cpuUsPerRequest);
    onCpu.push_back(b.cpuUsPerRequest);
    std::printf("round %d: bare %.0f req/s; before %.0f req/s, %.2f us CPU/req; with diagnostics and history %.0f "
                "req/s, %.2f us CPU/req\n",
                r + 1, bare.back(), a.perSecond, a.cpuUsPerRequest, b.perSecond, b.cpuUsPerRequest);
  }
  const double b = median(bare), a = median(off), c = median(on);
  std::printf("throughput median: bare %.0f, before %.0f (%.3f of bare), with diagnostics and history %.0f (%.3f of "
              "bare, %.3f of before)\n",
              b, a, a / b, c, c / b, c / a);
  std::printf("CPU per request, median: before %.2f us, with diagnostics and history %.2f us\n", median(offCpu),
              median(onCpu));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  double seconds = argc > 2 ? std::atof(argv[2]) : 2;
  int hours = argc > 3 ? std::atoi(argv[3]) : 24;
  velmora::core::SetLogSink(velmora::bench::quiet);
  memory(hours);
  historyMemory(hours);
  throughput(rounds, seconds);
  return 0;
}
