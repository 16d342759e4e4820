// Cost of MQTTManager::Publish against a real mosquitto on loopback: the call itself (what a
// gateway runner pays per value) and messages per second that actually reach a subscriber.
// CPU time is the whole process's (paho's threads do the sending), per 10k publishes.
#include <benchmark/benchmark.h>

#include <ctime>

#include "mqtt/mqttmgr.h"
#include "mqtt/testpeer.h"
#include "tests/support/broker.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One broker and one online manager for the whole run.
struct Setup {
  velmora::testing::Broker broker;
  std::unique_ptr<MQTTManager> mgr = NewMQTTManager();

  Setup() {
    if (!broker.Start()) return;
    MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker.port();
    c.Enabled = true;
    mgr->Apply(c);
    velmora::testing::WaitFor([&] { return mgr->Status().state == "online"; });
  }
  bool ready() const { return mgr->Status().state == "online"; }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_PublishCall(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready()) return state.SkipWithError("no broker");
  const std::string topic = "bench/dev/temperature";
  const std::string payload = "21.5";
  double cpu0 = processCpuSeconds();
  for (auto _ : state) s.mgr->Publish(topic, payload, false);
  double cpu = processCpuSeconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms_per_10k"] = cpu * 1e3 * 1e4 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PublishCall)->UseRealTime();

// Batches of 10k publishes, each followed by a marker; a batch ends when the subscriber has
// the marker, so the time covers delivery and not only queueing.
void BM_PublishDelivered(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready()) return state.SkipWithError("no broker");
  testing::Peer sub(s.broker.port(), "bench-sub");
  if (!sub.Subscribe("bench/#")) return state.SkipWithError("no subscriber");
  constexpr int kBatch = 10'000;
  int batch = 0;
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) s.mgr->Publish("bench/load/" + std::to_string(i % 100), "123.25", false);
    std::string marker = "bench/marker/" + std::to_string(batch++);
    s.mgr->Publish(marker, "end", false);
    if (!sub.WaitFor(marker)) return state.SkipWithError("marker lost");
  }
  double cpu = processCpuSeconds() - cpu0;
  auto total = static_cast<double>(state.iterations()) * kBatch;
  int64_t received = 0;
  for (const auto& m : sub.Messages()) received += m.topic.starts_with("bench/load/");
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cpu_ms_per_10k"] = cpu * 1e3 * 1e4 / total;
  state.counters["lost"] = total - static_cast<double>(received);
}
BENCHMARK(BM_PublishDelivered)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace velmora::mqtt

BENCHMARK_MAIN();
