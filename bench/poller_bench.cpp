// Whole-engine figures of the polling engine, each against real pieces on loopback: a
// libmodbus TCP slave, a real mosquitto, the configuration in a real SQLite file.
//
//   throughput: one Modbus TCP gateway, gap -1, continuous parameters, reads per second of the
//               engine against a bare libmodbus request loop on the same slave, alternating
//               rounds; medians and their ratio.
//   latency:    MQTT publish on a command topic -> the write arriving at the slave, idle
//               gateway; p50 / p99 / max.
//   memory:     resident set after polling 100 devices x 20 parameters.
//   publishing: 100 continuous parameters on one gateway against the native slave of the armhf
//               figures (a child process, so its CPU is not the engine's), values unchanged
//               and then changing on every answer: polls per second against a bare libmodbus
//               loop, the process's CPU per 10,000 polls, and the difference per published value.
//   loaded latency: the command latency while those 100 parameters are polled flat out and
//               every poll publishes, one request per parameter and batched; beside it the
//               broker's own share (publish -> subscriber) and the bridge's (Submit -> write)
//               under the same load.
//
//   poller_bench [rounds=5] [seconds-per-round=2] [commands=300] [only=all|memory|throughput|latency|publish|loaded]
#include <modbus/modbus.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine.h"
#include "bench/mqtt_wire.h"
#include "core/log.h"
#include "core/store.h"
#include "mqtt/mqttmgr.h"
#include "poller/modbuslog.h"
#include "poller/poller.h"
#include "tests/support/broker.h"
#include "tests/support/modbus_slave.h"
#include "tests/support/process.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using testing::ModbusSlave;

using bench::bareLoop;
using bench::median;
using bench::MqttWire;
using bench::percentile;
using bench::processCpuSeconds;
using bench::quiet;
using bench::rssKB;
using bench::Engine;

// Opened for reading before the slave opens it for writing, which would wait for a reader.
int openWritesFifo(const std::string& path) {
  ::mkfifo(path.c_str(), 0600);
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

// A write request's way's end: on the wire (the kernel's receive time stamp at the slave's
// socket) and taken off the socket by the slave, which on this machine also waits for a core
// that the bridge and the broker keep busy.
struct WriteSeen {
  Clock::time_point wire, taken;
};

// Command latencies in µs to both ends; a write that never came counts as the time waited for it.
struct Latencies {
  std::vector<double> wire, taken;

  void add(Clock::time_point start, std::optional<WriteSeen> seen) {
    auto now = Clock::now();
    wire.push_back(std::chrono::duration<double, std::micro>((seen ? seen->wire : now) - start).count());
    taken.push_back(std::chrono::duration<double, std::micro>((seen ? seen->taken : now) - start).count());
  }
  void print(const char* label) const {
    std::printf("%s, on the wire: p50 %.0f us, p99 %.0f us, max %.0f us; taken by the slave: p50 %.0f us, "
                "p99 %.0f us, max %.0f us\n",
                label, percentile(wire, 0.5), percentile(wire, 0.99), percentile(wire, 1.0), percentile(taken, 0.5),
                percentile(taken, 0.99), percentile(taken, 1.0));
  }
};

// bench/armhf_slave.c as a child process: answers every unit, counts answers in a file, writes
// the wire and arrival times of every write request into a FIFO, and after SIGUSR1 bumps the
// registers each read asks for.
struct NativeSlave {
  testing::TempDir dir;
  int writesFd = openWritesFifo(dir.file("writes"));
  int pollsFd = -1;
  testing::Process proc{{VELMORA_NATIVE_SLAVE, dir.file("polls"), dir.file("writes")}, dir.file("out")};
  int port = 0;

  NativeSlave() {
    testing::WaitFor([&] { return proc.Output().starts_with("port "); });
    port = std::atoi(proc.Output().c_str() + 5);
  }
  ~NativeSlave() {
    proc.Stop(SIGTERM);
    for (int fd : {writesFd, pollsFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  long polls() {
    if (pollsFd < 0) pollsFd = ::open(dir.file("polls").c_str(), O_RDONLY);
    char text[32] = {};
    if (pollsFd < 0 || ::pread(pollsFd, text, sizeof text - 1, 0) <= 0) return 0;
    return std::atol(text);
  }
  // Forgets writes answered so far.
  void forgetWrites() {
    char bytes[64];
    while (::read(writesFd, bytes, sizeof bytes) > 0) {
    }
  }
  // Sleeps until the slave has answered a write, at most `limit`; returns when the write request
  // went over the wire and when the slave took it (the same clock as steady_clock), or nothing
  // when none came.
  std::optional<WriteSeen> waitWrite(std::chrono::milliseconds limit) {
    pollfd p{writesFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int64_t ns[2] = {0, 0};
    if (::read(writesFd, ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) return std::nullopt;
    forgetWrites();
    return WriteSeen{Clock::time_point(std::chrono::nanoseconds(ns[0])), Clock::time_point(std::chrono::nanoseconds(ns[1]))};
  }
  void startChanging() { ::kill(proc.pid(), SIGUSR1); }
};

void throughput(int rounds, double seconds) {
  auto slave = ModbusSlave::StartTcp();
  for (int i = 0; i < 10; ++i) slave->SetHolding(i, static_cast<uint16_t>(200 + i));
  Engine e;
  int64_t gw = e.gateway(slave->Port());
  int64_t dev = e.device(gw, 1, -1);
  for (int i = 0; i < 10; ++i) e.param(dev, "p" + std::to_string(i), i);

  std::vector<double> bare, engine;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(bareLoop(slave->Port(), seconds));

    e.mgr->ReloadGateway(gw);
    testing::WaitFor([&] { return !e.log.Snapshot({}, 0, 1).empty(); });
    int64_t firstID = e.log.Snapshot({}, 0, 1).back().ID;
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int64_t lastID = e.log.Snapshot({}, 0, 1).back().ID;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    e.mgr->StopAll();
    engine.push_back(static_cast<double>(lastID - firstID) / elapsed);
    std::printf("round %d: bare %.0f req/s, engine %.0f req/s\n", r + 1, bare.back(), engine.back());
  }
  double b = median(bare), en = median(engine);
  std::printf("throughput median: bare %.0f req/s, engine %.0f req/s, ratio %.3f\n", b, en, en / b);
  std::printf("engine work per poll on top of the round trip: %.2f us\n", (1e6 / en) - (1e6 / b));
}

// The broker's own share of a command's way: `pub` publishes, a subscriber on its own socket
// receives, no Modbus involved.
void brokerAlone(const char* label, int port, MqttWire& pub, int commands) {
  MqttWire sub;
  if (!sub.Connect(port, "bench-sub") || !sub.Subscribe("bench/echo")) {
    std::printf("%s: the subscriber could not connect\n", label);
    return;
  }
  std::vector<double> echo;
  for (int i = 0; i < commands; ++i) {
    auto start = Clock::now();
    pub.Publish("bench/echo", "x");
    sub.WaitMessage(std::chrono::seconds(5));
    echo.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("%s (publish -> subscriber): p50 %.0f us, p99 %.0f us, max %.0f us\n", label, percentile(echo, 0.5),
              percentile(echo, 0.99), percentile(echo, 1.0));
}

// MQTT publish on the command topic of "sp" -> the write at the slave, in µs; 5 ms apart, so
// the gateway is idle again (or back to its load) between commands.
Latencies mqttCommands(MqttWire& pub, NativeSlave& slave, int commands) {
  Latencies us;
  for (int i = 0; i < commands; ++i) {
    slave.forgetWrites();
    auto start = Clock::now();
    pub.Publish("bench/dev1/sp/set", std::to_string(i % 100));
    us.add(start, slave.waitWrite(std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return us;
}

void latency(int commands) {
  NativeSlave slave;
  Engine e;
  int64_t gw = e.gateway(slave.port);
  int64_t dev = e.device(gw, 1, 3600);  // read once at connection, then idle for an hour
  e.param(dev, "sp", 1, AccessKind::RW);
  e.mgr->ReloadAll();
  testing::WaitFor([&] { return slave.polls() >= 1; });

  MqttWire pub;
  if (!pub.Connect(e.broker.port(), "bench-pub")) return;
  const std::string label = "command latency over " + std::to_string(commands) + " commands";
  mqttCommands(pub, slave, commands).print(label.c_str());

  brokerAlone("broker alone", e.broker.port(), pub, commands);
}

// One gateway polling 100 continuous holding parameters (scale 0.1) of the native slave; with
// `changing` every poll forms a new payload and publishes it.
struct PublishRound {
  double bare = 0, polls = 0, cpuPer10k = 0;
};

PublishRound publishRound(Engine& e, NativeSlave& slave, int64_t gw, double seconds) {
  PublishRound r;
  r.bare = bareLoop(slave.port, seconds);
  e.mgr->ReloadGateway(gw);
  long first = slave.polls();
  testing::WaitFor([&] { return slave.polls() > first + 200; });
  long p0 = slave.polls();
  double c0 = processCpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long p1 = slave.polls();
  double c1 = processCpuSeconds();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  e.mgr->StopAll();
  r.polls = static_cast<double>(p1 - p0) / elapsed;
  r.cpuPer10k = (c1 - c0) * 1e4 / static_cast<double>(std::max(1L, p1 - p0));
  return r;
}

void publishing(int rounds, double seconds) {
  NativeSlave slave;
  Engine e;
  int64_t gw = e.gateway(slave.port);
  int64_t dev = e.device(gw, 1, -1);
  for (int i = 0; i < 100; ++i) e.param(dev, "p" + std::to_string(i), i);
  double cpu[2] = {0, 0};
  for (int changing = 0; changing < 2; ++changing) {
    if (changing) slave.startChanging();
    const char* what = changing ? "changing" : "unchanged";
    std::vector<double> bare, polls, cpus;
    for (int r = 0; r < rounds; ++r) {
      PublishRound round = publishRound(e, slave, gw, seconds);
      bare.push_back(round.bare);
      polls.push_back(round.polls);
      cpus.push_back(round.cpuPer10k);
      std::printf("publish %s round %d: bare %.0f req/s, engine %.0f polls/s, %.3f CPU s per 10k polls\n", what,
                  r + 1, round.bare, round.polls, round.cpuPer10k);
    }
    cpu[changing] = median(cpus);
    std::printf("publish %s median: bare %.0f req/s, engine %.0f polls/s (ratio %.3f), %.3f CPU s per 10k polls\n",
                what, median(bare), median(polls), median(polls) / median(bare), cpu[changing]);
  }
  std::printf("publish: CPU per published value (changing - unchanged, per poll): %.1f us\n",
              (cpu[1] - cpu[0]) * 1e6 / 1e4);
}

// The bridge's own share of a command's way under the same load: handed to the gateway
// manager as the HTTP API does, to the write arriving at the slave. Submit looks the parameter
// up in the store before it queues the command; its own time is shown apart.
void bridgeAlone(Engine& e, NativeSlave& slave, int64_t paramID, int commands) {
  Latencies us;
  std::vector<double> submit;
  for (int i = 0; i < commands; ++i) {
    slave.forgetWrites();
    auto start = Clock::now();
    if (!e.mgr->Submit(paramID, std::to_string(i % 100))) continue;
    submit.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    us.add(start, slave.waitWrite(std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  us.print("loaded bridge alone (Submit -> write)");
  std::printf("  of which Submit's store look-up and queueing: p50 %.0f us, p99 %.0f us\n", percentile(submit, 0.5),
              percentile(submit, 0.99));
}

// MQTT publish on a command topic -> the write answered by the native slave, while the same
// gateway polls 100 parameters flat out and every poll publishes a new value.
void loadedLatency(int commands, bool batching) {
  std::printf("-- %s\n", batching ? "reads batched (one request for the 100 parameters)" : "one request per parameter");
  NativeSlave slave;
  slave.startChanging();
  Engine e;
  int64_t gw = e.gateway(slave.port, batching);
  int64_t dev = e.device(gw, 1, -1);
  for (int i = 0; i < 100; ++i) e.param(dev, "p" + std::to_string(i), i);
  const int64_t sp = e.param(dev, "sp", 200, AccessKind::RW);
  e.mgr->ReloadAll();
  testing::WaitFor([&] { return slave.polls() > 100; });

  MqttWire pub;
  if (!pub.Connect(e.broker.port(), "bench-pub")) return;
  long p0 = slave.polls();
  auto t0 = Clock::now();
  Latencies us = mqttCommands(pub, slave, commands);
  double rate = static_cast<double>(slave.polls() - p0) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("loaded, %.0f polls/s meanwhile:\n", rate);
  us.print(("loaded command latency over " + std::to_string(commands) + " commands").c_str());

  brokerAlone("loaded broker alone", e.broker.port(), pub, commands);
  bridgeAlone(e, slave, sp, commands);
  e.mgr->StopAll();
}

void memory() {
  long before = rssKB();
  auto slave = ModbusSlave::StartTcp();
  Engine e;
  int64_t gw = e.gateway(slave->Port());
  Status made = e.store->InTransaction([&]() -> Status {
    for (int d = 1; d <= 100; ++d) {
      int64_t dev = e.device(gw, d, 5);
      for (int p = 0; p < 20; ++p) e.param(dev, "p" + std::to_string(p), p);
    }
    return {};
  });
  if (!made) {
    std::fprintf(stderr, "memory: the configuration was not written: %s\n", made.error().text.c_str());
    return;
  }
  e.mgr->ReloadAll();
  testing::WaitFor([&] { return e.mgr->Snapshot().params.size() >= 2000; }, std::chrono::seconds(60));
  std::printf("memory: %zu parameter statuses, rss %ld kB (process before the engine: %ld kB)\n",
              e.mgr->Snapshot().params.size(), rssKB(), before);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  double seconds = argc > 2 ? std::atof(argv[2]) : 2;
  int commands = argc > 3 ? std::atoi(argv[3]) : 300;
  std::string only = argc > 4 ? argv[4] : "all";
  auto wanted = [&](const char* part) { return only == "all" || only == part; };
  mallopt(M_ARENA_MAX, 2);  // as the bridge runs: the memory figure is the bridge's
  velmora::core::SetLogSink(quiet);
  if (wanted("memory")) memory();  // first, so the other runs do not inflate the figure
  if (wanted("throughput")) throughput(rounds, seconds);
  if (wanted("latency")) latency(commands);
  if (wanted("publish")) publishing(rounds, seconds);
  if (wanted("publish") || only == "loaded") {
    loadedLatency(commands, false);
    loadedLatency(commands, true);
  }
  return 0;
}
