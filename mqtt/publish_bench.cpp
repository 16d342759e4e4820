// Cost of MQTTManager::Publish against a real mosquitto on loopback: the call itself (what a
// gateway runner pays per value) and messages per second that actually reach a subscriber.
// CPU time is the whole process's (paho's threads do the sending), per 10k publishes.
#include <MQTTAsync.h>
#include <benchmark/benchmark.h>

#include <atomic>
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
  testing::Peer sub(s.broker.port(), "bench-sub-call");
  if (!sub.Subscribe("call/marker/#")) return state.SkipWithError("no subscriber");
  const std::string topic = "call/dev/temperature";
  const std::string payload = "21.5";
  int64_t calls = 0;
  int batch = 0;
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    s.mgr->Publish(topic, payload, false);
    // Every 1,000 calls the messages are let out (not timed), so that the client's queues never
    // fill and every call is one that is sent; the process CPU still counts the sending.
    if (++calls % 1000 == 0) {
      state.PauseTiming();
      std::string marker = "call/marker/" + std::to_string(batch++);
      s.mgr->Publish(marker, "end", false);
      if (!sub.WaitFor(marker)) return state.SkipWithError("marker lost");
      state.ResumeTiming();
    }
  }
  double cpu = processCpuSeconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms_per_10k"] = cpu * 1e3 * 1e4 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PublishCall)->UseRealTime();

// Batches of 5,000 publishes (half of what the client lets wait), each followed by a marker; a batch ends when the subscriber has
// the marker, so the time covers delivery and not only queueing. The subscriber takes either
// everything (`lost` counts what never arrived; its receiving is in the process CPU) or only
// the markers (the process CPU is then the sender's alone: the broker passes QoS 0 messages on
// in order, so the marker arriving means the batch went out).
template <class PublishFn>
void deliveredBatches(benchmark::State& state, const std::string& prefix, bool everything, PublishFn publish,
                      int kBatch = 5'000) {
  Setup& s = setup();
  testing::Peer sub(s.broker.port(), "bench-sub-" + prefix);
  if (!sub.Subscribe(everything ? prefix + "/#" : prefix + "/marker/#")) return state.SkipWithError("no subscriber");
  int batch = 0;
  double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) publish(prefix + "/load/" + std::to_string(i % 100), "123.25");
    std::string marker = prefix + "/marker/" + std::to_string(batch++);
    publish(marker, "end");
    if (!sub.WaitFor(marker)) return state.SkipWithError("marker lost");
  }
  double cpu = processCpuSeconds() - cpu0;
  auto total = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cpu_ms_per_10k"] = cpu * 1e3 * 1e4 / total;
  if (!everything) return;
  int64_t received = 0;
  for (const auto& m : sub.Messages()) received += m.topic.starts_with(prefix + "/load/");
  state.counters["lost"] = total - static_cast<double>(received);
}

void BM_PublishDelivered(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready()) return state.SkipWithError("no broker");
  deliveredBatches(state, "bench", true, [&](const std::string& t, const std::string& p) { s.mgr->Publish(t, p, false); });
}
BENCHMARK(BM_PublishDelivered)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: paho's C client (MQTTAsync, what the C++ client wraps) used directly, QoS 0, no
// completion callbacks, on a connection of its own to the same broker.
struct CClient {
  MQTTAsync handle = nullptr;
  std::atomic<bool> connected{false};

  explicit CClient(int port) {
    std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.sendWhileDisconnected = 0;
    create.maxBufferedMessages = 10'000;
    if (MQTTAsync_createWithOptions(&handle, uri.c_str(), "bench-c", MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
      return;
    }
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.cleansession = 1;
    opts.keepAliveInterval = 7;
    opts.context = this;
    opts.onSuccess = [](void* self, MQTTAsync_successData*) { static_cast<CClient*>(self)->connected = true; };
    if (MQTTAsync_connect(handle, &opts) != MQTTASYNC_SUCCESS) return;
    velmora::testing::WaitFor([&] { return connected.load(); });
  }
  ~CClient() {
    if (handle == nullptr) return;
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.timeout = 250;
    MQTTAsync_disconnect(handle, &opts);
    MQTTAsync_destroy(&handle);
  }
  void publish(const std::string& topic, const std::string& payload) {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = 0;
    msg.retained = 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    MQTTAsync_sendMessage(handle, topic.c_str(), &msg, &opts);
  }
};

CClient& cclient() {
  static CClient c(setup().broker.port());
  return c;
}

void BM_PahoCCall(benchmark::State& state) {
  CClient& c = cclient();
  if (!c.connected) return state.SkipWithError("no C client");
  const std::string topic = "bench/dev/temperature";
  const std::string payload = "21.5";
  double cpu0 = processCpuSeconds();
  for (auto _ : state) c.publish(topic, payload);
  double cpu = processCpuSeconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_ms_per_10k"] = cpu * 1e3 * 1e4 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PahoCCall)->UseRealTime();

void BM_PahoCDelivered(benchmark::State& state) {
  CClient& c = cclient();
  if (!c.connected) return state.SkipWithError("no C client");
  deliveredBatches(state, "benchc", true, [&](const std::string& t, const std::string& p) { c.publish(t, p); });
}
BENCHMARK(BM_PahoCDelivered)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The sender's CPU alone, the manager against the C client.
void BM_PublishSent(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready()) return state.SkipWithError("no broker");
  deliveredBatches(state, "sent", false, [&](const std::string& t, const std::string& p) { s.mgr->Publish(t, p, false); },
                   static_cast<int>(state.range(0)));
}
BENCHMARK(BM_PublishSent)->Arg(100)->Arg(5'000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PahoCSent(benchmark::State& state) {
  CClient& c = cclient();
  if (!c.connected) return state.SkipWithError("no C client");
  deliveredBatches(state, "sentc", false, [&](const std::string& t, const std::string& p) { c.publish(t, p); },
                   static_cast<int>(state.range(0)));
}
BENCHMARK(BM_PahoCSent)->Arg(100)->Arg(5'000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace velmora::mqtt

BENCHMARK_MAIN();
