// Read batching, measured (bench/batching.md):
//
//   line:    one device with 20 neighbouring holding registers on an emulated RTU line that paces
//            every byte at the baud rate (10 bits a byte, the 3.5-character silence between
//            frames, a device turnaround), values per second with and without batching at 9600
//            and 115200 baud. The gateway runner alone, no broker.
//   tcp:     100 neighbouring holding registers on one Modbus TCP gateway, read continuously by
//            the whole engine (broker, store, manager) with values that do not change, against a
//            bare libmodbus loop reading blocks of the same size from the same slave, alternating
//            rounds; values per second and CPU seconds per 10,000 values of both.
//   publish: the same gateway with every read changing every value: values published per
//            second and CPU per published value, with and without batching.
//
//   batch_bench [rounds=3] [seconds-per-round=3]
#include <modbus/modbus.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine.h"
#include "core/log.h"
#include "core/store.h"
#include "modbus/framer.h"
#include "modbus/transport.h"
#include "mqtt/mqttmgr.h"
#include "poller/modbuslog.h"
#include "poller/poller.h"
#include "poller/runner.h"
#include "tests/support/broker.h"
#include "tests/support/fake_transport.h"
#include "tests/support/modbus_slave.h"
#include "tests/support/process.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using testing::ModbusSlave;

using bench::Engine;
using bench::median;
using bench::processCpuSeconds;
using bench::quiet;

// ---- the emulated RTU line ----

// A serial line in front of an in-memory slave: a request takes its bytes' time to go out, the
// device starts answering a turnaround later, and the answer's bytes arrive one character time
// apart, as on a real RS-485 line at that speed.
class PacedLine : public modbus::Transport {
 public:
  PacedLine(std::unique_ptr<modbus::Transport> inner, int baud, std::chrono::microseconds turnaround)
      : inner_(std::move(inner)), charTime_(10'000'000'000LL / baud), turnaround_(turnaround) {}

  Status Open() override { return inner_->Open(); }
  void Close() override { inner_->Close(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  Status Write(std::span<const uint8_t> bytes, modbus::Clock::time_point deadline) override {
    std::this_thread::sleep_for(charTime_ * static_cast<int64_t>(bytes.size()));
    pending_.clear();
    nextByte_ = Clock::now() + turnaround_ + charTime_;
    return inner_->Write(bytes, deadline);
  }
  Result<size_t> Read(std::span<uint8_t> buf, modbus::Clock::time_point deadline) override {
    if (pending_.empty()) {
      std::array<uint8_t, 512> got;
      auto n = inner_->Read(got, deadline);
      if (!n) return n;
      pending_.insert(pending_.end(), got.begin(), got.begin() + static_cast<long>(*n));
      if (pending_.empty()) return size_t{0};
    }
    if (nextByte_ > deadline) {
      std::this_thread::sleep_until(deadline);
      return size_t{0};
    }
    std::this_thread::sleep_until(nextByte_);
    // Every byte that has arrived by now.
    size_t n = 1 + static_cast<size_t>((Clock::now() - nextByte_) / charTime_);
    n = std::min({n, buf.size(), pending_.size()});
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    nextByte_ += charTime_ * static_cast<int64_t>(n);
    return n;
  }
  void Flush() override {
    pending_.clear();
    inner_->Flush();
  }
  std::chrono::microseconds FrameGap() const override {
    return std::max(std::chrono::microseconds(1750), std::chrono::duration_cast<std::chrono::microseconds>(charTime_ * 35 / 10));
  }

 private:
  std::unique_ptr<modbus::Transport> inner_;
  const std::chrono::nanoseconds charTime_;
  const std::chrono::microseconds turnaround_;
  std::deque<uint8_t> pending_;
  Clock::time_point nextByte_{};
};

// Counts the values the runner delivers.
class CountingHost : public poller::RunnerHost {
 public:
  void setGatewayStatus(int64_t, uint64_t, bool, const std::string&) override {}
  void setParamOK(int64_t, int64_t, double, bool, const std::string&) override { ++values; }
  void setParamsSame(int64_t, std::span<const history::Reading> reads) override {
    values += static_cast<long>(reads.size());
  }
  void setParamErr(int64_t, int64_t, const std::string&) override { ++errors; }
  void publishValue(const Device&, const Parameter&, const std::string&) override {}
  void appendTraffic(poller::ModbusEntry) override {}
  std::atomic<long> values{0}, errors{0};
};

double lineValuesPerSecond(int baud, bool batching, double seconds) {
  testing::FakeSlave slave(testing::FakeSlave::Framing::Rtu);
  Gateway gw;
  gw.ID = 1;
  gw.ConnType = ConnKind::Serial;
  gw.SerialDevice = "/dev/emulated";
  gw.Baud = baud;
  gw.GapMs = -1;  // the line's own 3.5-character silence only
  gw.TimeoutMs = 500;
  gw.BatchReads = batching;
  gw.applyDefaults();
  Device dev;
  dev.ID = 1;
  dev.Name = "dev";
  dev.SlaveID = 1;
  dev.Enabled = true;
  dev.applyDefaults();
  for (int i = 0; i < 20; ++i) {
    Parameter p;
    p.ID = i + 1;
    p.DeviceID = 1;
    p.PKey = "r" + std::to_string(i);
    p.Address = i;
    p.PollSeconds = -1;
    p.Enabled = true;
    p.applyDefaults();
    dev.Params.push_back(p);
    slave.SetHolding(1, static_cast<uint16_t>(i), static_cast<uint16_t>(100 + i));
  }
  poller::RunnerOptions options;
  options.makeClient = [&](const Gateway&, const modbus::ClientConfig& cfg) {
    auto line = std::make_unique<PacedLine>(slave.NewTransport(), baud, std::chrono::milliseconds(3));
    return Result<std::unique_ptr<modbus::Client>>(
        std::make_unique<modbus::Client>(std::move(line), modbus::NewRtuFramer(), cfg));
  };
  CountingHost host;
  poller::gwRunner runner(gw, {dev}, host, options);
  runner.start();
  testing::WaitFor([&] { return host.values >= 20; });
  long first = host.values;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long last = host.values;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  runner.stop();
  if (host.errors > 0) std::printf("  (%ld read errors)\n", host.errors.load());
  return static_cast<double>(last - first) / elapsed;
}

void line(double seconds) {
  for (int baud : {9600, 115200}) {
    double one = lineValuesPerSecond(baud, false, seconds);
    double merged = lineValuesPerSecond(baud, true, seconds);
    std::printf("line %6d baud, 20 neighbouring registers: one by one %.0f values/s, batched %.0f values/s, x%.1f\n", baud,
                one, merged, merged / one);
  }
}

// ---- the whole engine on Modbus TCP ----

// One gateway, one device, `count` continuous parameters on neighbouring registers.
int64_t neighbours(Engine& e, int port, int count, bool batching) {
  int64_t gw = e.gateway(port, batching);
  int64_t dev = e.device(gw, 1, -1);
  for (int i = 0; i < count; ++i) (void)e.param(dev, "p" + std::to_string(i), i);
  return gw;
}

struct Rate {
  double valuesPerSecond = 0;
  double cpuPer10k = 0;  // CPU seconds of the whole process (the in-process slave included)
};

Rate bareBlocks(int port, int block, double seconds) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_connect(ctx);
  std::vector<uint16_t> regs(static_cast<size_t>(block));
  long values = 0;
  double cpu0 = processCpuSeconds();
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (modbus_read_registers(ctx, 0, block, regs.data()) == block) values += block;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = processCpuSeconds() - cpu0;
  modbus_close(ctx);
  modbus_free(ctx);
  return {static_cast<double>(values) / elapsed, cpu * 10000 / static_cast<double>(values)};
}

// Values the engine read in `seconds`: requests in the traffic log times the values each served.
Rate engineRun(Engine& e, int64_t gw, int valuesPerRequest, double seconds) {
  e.mgr->ReloadGateway(gw);
  testing::WaitFor([&] { return !e.log.Snapshot({}, 0, 1).empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first round's publishing
  int64_t firstID = e.log.Snapshot({}, 0, 1).back().ID;
  double cpu0 = processCpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  int64_t lastID = e.log.Snapshot({}, 0, 1).back().ID;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = processCpuSeconds() - cpu0;
  e.mgr->StopAll();
  double values = static_cast<double>(lastID - firstID) * valuesPerRequest;
  return {values / elapsed, cpu * 10000 / values};
}

void tcp(int rounds, double seconds) {
  constexpr int kCount = 100;
  auto slave = ModbusSlave::StartTcp();
  for (int i = 0; i < kCount; ++i) slave->SetHolding(static_cast<uint16_t>(i), static_cast<uint16_t>(200 + i));
  Engine e;
  int64_t gw = neighbours(e, slave->Port(), kCount, true);
  std::vector<double> bare, engine, bareCpu, engineCpu;
  for (int r = 0; r < rounds; ++r) {
    Rate b = bareBlocks(slave->Port(), kCount, seconds);
    Rate en = engineRun(e, gw, kCount, seconds);
    bare.push_back(b.valuesPerSecond);
    engine.push_back(en.valuesPerSecond);
    bareCpu.push_back(b.cpuPer10k);
    engineCpu.push_back(en.cpuPer10k);
    std::printf("tcp round %d: bare %.0f values/s (%.4f CPU s/10k), engine %.0f values/s (%.4f CPU s/10k), ratio %.3f\n", r + 1,
                b.valuesPerSecond, b.cpuPer10k, en.valuesPerSecond, en.cpuPer10k, en.valuesPerSecond / b.valuesPerSecond);
  }
  std::printf("tcp median, %d neighbouring registers unchanged: bare %.0f values/s, engine %.0f values/s, ratio %.3f; "
              "CPU s per 10k values: bare %.4f, engine %.4f\n",
              kCount, median(bare), median(engine), median(engine) / median(bare), median(bareCpu), median(engineCpu));
}

void publish(int rounds, double seconds) {
  constexpr int kCount = 100;
  for (bool batching : {false, true}) {
    auto slave = ModbusSlave::StartTcp();
    slave->SetChangeOnRead(true);
    Engine e;
    int64_t gw = neighbours(e, slave->Port(), kCount, batching);
    std::vector<double> rate, cpuPerValue;
    for (int r = 0; r < rounds; ++r) {
      Rate en = engineRun(e, gw, batching ? kCount : 1, seconds);
      rate.push_back(en.valuesPerSecond);
      cpuPerValue.push_back(en.cpuPer10k * 100);  // µs per value
    }
    std::printf("publish, every value changing, %s: %.0f values published/s, %.1f us CPU per published value "
                "(whole process, slave included)\n",
                batching ? "batched" : "one by one", median(rate), median(cpuPerValue));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "";  // line, tcp or publish: that part alone
  velmora::core::SetLogSink(quiet);
  if (only.empty() || only == "line") line(seconds);
  if (only.empty() || only == "tcp") tcp(rounds, seconds);
  if (only.empty() || only == "publish") publish(rounds, seconds);
  return 0;
}
