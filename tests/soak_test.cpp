// A bounded soak of the real bridge: two Modbus TCP slaves (one of them dropping its connections
// at random), a mosquitto broker that goes away and comes back, a user editing the configuration,
// six open event streams and a steady flow of commands from MQTT and the API, all at once, for
// VELMORA_SOAK_SECONDS (150 by default). Afterwards the process must be alive and connected again,
// every command must be accounted for, resident memory must have levelled off and the database
// must be sound after an orderly stop.
//
// Command accounting is exact. Every command carries a value never sent to its register before,
// and the slaves record every write they apply, so each accepted command ends as exactly one of:
// applied at the slave; written but failed on the wire (a write entry with ok false in the traffic
// streams); or dropped by a full command queue (one "очередь команд переполнена" line each). The
// two other ways the bridge drops commands by design are kept out of the way: a runner replaced
// by a reload forgets its queue, so a reload of a gateway waits until that gateway's commands are
// settled; and a QoS 0 message meets no subscription while the broker or the bridge's connection
// is being renewed, so broker restarts wait for MQTT commands to settle and afterwards probe each
// command topic until a probe arrives (probes are counted apart).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"
#include "tests/support/broker.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELMORA_SOAK_SANITIZED 1
#endif
#endif

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Words = std::vector<uint16_t>;

constexpr char kBaseTopic[] = "soak";

long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Counts lines of a growing log file that contain given texts, reading each byte once.
class LogCounter {
 public:
  explicit LogCounter(std::string path) : path_(std::move(path)) {}
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    update();
    return counts_[text];
  }
  // Only lines read after the first Watch of a text count for it; watch before counting.
  void Watch(const std::string& text) {
    std::lock_guard lock(mu_);
    counts_[text];
  }

 private:
  void update() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t start = 0;
    for (size_t eol; (eol = partial_.find('\n', start)) != std::string::npos; start = eol + 1) {
      std::string_view line(partial_.data() + start, eol - start);
      for (auto& [text, n] : counts_) {
        if (line.find(text) != std::string_view::npos) ++n;
      }
    }
    partial_.erase(0, start);
  }

  std::mutex mu_;
  std::string path_;
  size_t offset_ = 0;
  std::string partial_;
  std::map<std::string, int> counts_;
};

// A gateway whose writable parameters receive commands.
struct Lane {
  std::string name;
  ModbusSlave* slave = nullptr;
  int64_t gateway = 0;
  int64_t device = 0;
  int64_t readOnlyParam = 0;
  std::shared_mutex gate;  // held shared while a command is sent, exclusively while the runner is replaced
};

struct Target {
  int lane;
  int64_t param = 0;
  uint16_t address;
  int words;  // 1: uint16, 2: uint32
  std::string topic;
  uint32_t next = 0;
};

enum class Via { Api, Mqtt, Probe };

struct Command {
  int target;
  uint32_t value;
  Via via;
};

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // ---- set-up ----
  void buildLane(int index, const std::string& name, ModbusSlave* slave);
  void connectBroker();

  // ---- command ledger ----
  Words wordsOf(const Target& t, uint32_t value) const {
    return t.words == 1 ? Words{static_cast<uint16_t>(value)} : Words{static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value)};
  }
  uint32_t nextValue(int target);
  void accept(int target, uint32_t value, Via via);
  void harvest();  // reads the slaves' write records and the traffic streams
  bool reached(const Command& c);
  bool failedOnWire(const Command& c);
  // Accepted commands (probes aside) that neither reached their slave nor failed on the wire.
  std::vector<Command> unsettled(int lane, bool mqttOnly);
  int overflow(int lane) { return log_->Count("[gw " + std::to_string(lanes_[lane].gateway) + "] очередь команд переполнена"); }
  bool waitSettled(int lane, bool mqttOnly, std::chrono::seconds limit);
  std::string describe(const std::vector<Command>& cs);

  // ---- actors ----
  bool sendApiCommand(int target, Via via = Via::Api);
  bool sendMqttCommand(int target, Via via = Via::Mqtt);
  int pickTarget(std::mt19937& rng);
  void apiCommander(unsigned seed);
  void mqttCommander(unsigned seed);
  void dropper(unsigned seed);
  void editor(unsigned seed);
  void chaos(unsigned seed);
  void reloadLane(std::mt19937& rng, int lane);
  void burst(int lane);
  void restartBroker(std::mt19937& rng);
  void resaveBrokerSettings();
  void tempGateway();
  void probeAll();
  json expect(const std::string& method, const std::string& path, const json& body, int status);
  void fail(const std::string& what);
  std::string mqttState() { return Body(bridge_->Get("/api/status")).value("mqtt", json::object()).value("state", ""); }

  // ---- checks at the end ----
  bool allOnline();
  void checkStreamsAlive();
  void checkCommands();
  void checkMemory();
  void printSummary();

  unsigned seed_ = 0;
  int seconds_ = 150;
  TempDir dir_;
  std::unique_ptr<ModbusSlave> steady_;
  std::unique_ptr<ModbusSlave> flaky_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<LogCounter> log_;
  Lane lanes_[2];
  std::vector<Target> targets_;
  int64_t scratchGateway_ = 0;
  std::vector<std::unique_ptr<EventReader>> statusStreams_;
  std::vector<std::unique_ptr<EventReader>> trafficStreams_;
  std::shared_mutex mqttGate_;  // held shared while an MQTT command is published
  std::atomic<bool> stop_{false};

  std::mutex harvestMu_;  // one harvest at a time: each write record and traffic entry is read once
  std::mutex ledgerMu_;   // guards everything down to errors_
  std::vector<Command> commands_;
  std::map<std::pair<int, uint16_t>, std::map<Words, int>> applied_;  // (lane, address) -> words -> times
  std::set<std::tuple<int64_t, uint16_t, Words>> failedWrites_;      // (gateway, address, words)
  size_t writtenSeen_[2] = {0, 0};
  std::vector<std::string> errors_;

  std::vector<std::pair<double, long>> rss_;  // seconds since start, kB
  std::atomic<int> apiCommands_{0}, mqttCommands_{0}, probes_{0}, burstCommands_{0};
  std::atomic<int> restarts_{0}, resaves_{0}, reloads_{0}, bursts_{0}, tempGateways_{0};
  std::atomic<int> drops_{0}, dropWindows_{0}, editCycles_{0}, edits_{0};
};

void SoakTest::SetUp() {
  const char* env = std::getenv("VELMORA_SOAK_SEED");
  seed_ = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
  if (const char* s = std::getenv("VELMORA_SOAK_SECONDS")) seconds_ = std::max(60, std::atoi(s));
  std::printf("soak_test: seed %u (VELMORA_SOAK_SEED), %d s (VELMORA_SOAK_SECONDS)\n", seed_, seconds_);

  steady_ = ModbusSlave::StartTcp();
  flaky_ = ModbusSlave::StartTcp();
  ASSERT_TRUE(steady_ && flaky_);
  broker_ = std::make_unique<Broker>();
  ASSERT_TRUE(broker_->Start()) << broker_->log();
  bridge_ = std::make_unique<Bridge>(dir_);
  ASSERT_TRUE(bridge_->Start()) << bridge_->log();
  log_ = std::make_unique<LogCounter>(dir_.file("bridge.log"));

  buildLane(0, "steady", steady_.get());
  buildLane(1, "flaky", flaky_.get());
  // A third gateway on the steady slave carries the user's edits and one parameter polled
  // without pause, so the traffic log fills up early and stays full.
  json scratch = TcpGateway("scratch", steady_->Port());
  scratch["gapMs"] = 20;
  scratchGateway_ = CreateGateway(*bridge_, scratch);
  int64_t busy = CreateDevice(*bridge_, {{"gatewayId", scratchGateway_}, {"name", "busy"}, {"slaveId", 1},
                                         {"pollSeconds", 1}, {"mqttPrefix", "busy"}, {"enabled", true}});
  AddParam(*bridge_, busy, {{"pkey", "counter"}, {"regType", "input"}, {"address", 7}, {"dataType", "uint16"},
                            {"pollSeconds", -1}, {"enabled", true}});
  // Lines are counted from the first Count on, for the texts watched by then.
  for (int i = 0; i < 2; ++i) {
    log_->Watch("[gw " + std::to_string(lanes_[i].gateway) + "] очередь команд переполнена");
    log_->Watch("[gw " + std::to_string(lanes_[i].gateway) + "] подключено к");
  }
  log_->Watch("[mqtt] подключено к");
  connectBroker();

  for (int i = 0; i < 4; ++i) statusStreams_.push_back(std::make_unique<EventReader>(bridge_->port(), "/api/stream"));
  for (const auto& lane : lanes_) {
    trafficStreams_.push_back(
        std::make_unique<EventReader>(bridge_->port(), "/api/modbus/stream?gateway=" + std::to_string(lane.gateway)));
  }
  for (auto& s : statusStreams_) ASSERT_TRUE(s->WaitCount(1)) << "status stream gave no first event";
}

// On failure, the bridge's own account of the two command gateways and the broker connection
// ends the output.
void SoakTest::TearDown() {
  stop_ = true;
  if (flaky_) flaky_->SetDropOnRequest(false);
  if (!HasFailure() || !bridge_) return;
  std::vector<std::string> lines;
  std::istringstream in(bridge_->log());
  for (std::string line; std::getline(in, line);) {
    bool scratch = line.find("[gw " + std::to_string(scratchGateway_) + "]") != std::string::npos;
    if (!scratch && line.find(" /api/") == std::string::npos) lines.push_back(line);
  }
  size_t from = lines.size() > 150 ? lines.size() - 150 : 0;
  std::printf("bridge log, last %zu lines without requests and the scratch gateway:\n", lines.size() - from);
  for (size_t i = from; i < lines.size(); ++i) std::printf("%s\n", lines[i].c_str());
}

void SoakTest::buildLane(int index, const std::string& name, ModbusSlave* slave) {
  Lane& lane = lanes_[index];
  lane.name = name;
  lane.slave = slave;
  lane.gateway = CreateGateway(*bridge_, TcpGateway(name, slave->Port()));
  lane.device = CreateDevice(*bridge_, {{"gatewayId", lane.gateway}, {"name", name + "-dev"}, {"slaveId", 1},
                                        {"pollSeconds", 1}, {"mqttPrefix", name}, {"enabled", true}});
  lane.readOnlyParam = AddParam(*bridge_, lane.device, {{"pkey", "temp"}, {"name", "Температура"}, {"regType", "input"},
                                                        {"address", 1}, {"dataType", "int16"}, {"scale", 0.1},
                                                        {"unit", "°C"}, {"enabled", true}});
  slave->SetInput(1, 215);
  struct Writable {
    const char* key;
    uint16_t address;
    int words;
  };
  for (Writable w : {Writable{"setpoint", 100, 1}, Writable{"counter", 110, 2}}) {
    Target t{index, 0, w.address, w.words, std::string(kBaseTopic) + "/" + name + "/" + w.key + "/set"};
    t.param = AddParam(*bridge_, lane.device,
                       {{"pkey", w.key}, {"regType", "holding"}, {"address", w.address}, {"quantity", w.words},
                        {"dataType", w.words == 1 ? "uint16" : "uint32"}, {"access", "rw"}, {"enabled", true}});
    targets_.push_back(t);
  }
}

void SoakTest::connectBroker() {
  Call(*bridge_, "PUT", "/api/mqtt",
       {{"host", "127.0.0.1"}, {"port", broker_->port()}, {"baseTopic", kBaseTopic}, {"enabled", true}});
  ASSERT_TRUE(WaitFor([&] { return mqttState() == "online"; }, 30s)) << bridge_->log();
  probeAll();
}

// ---- command ledger ----

uint32_t SoakTest::nextValue(int target) {
  std::lock_guard lock(ledgerMu_);
  Target& t = targets_[static_cast<size_t>(target)];
  ++t.next;
  return t.words == 1 ? t.next : 100000 + t.next;  // two-word values need both words
}

void SoakTest::accept(int target, uint32_t value, Via via) {
  std::lock_guard lock(ledgerMu_);
  commands_.push_back({target, value, via});
}

void SoakTest::harvest() {
  std::lock_guard once(harvestMu_);
  std::vector<std::pair<int, ModbusSlave::Write>> writes;
  for (int i = 0; i < 2; ++i) {
    size_t from;
    {
      std::lock_guard lock(ledgerMu_);
      from = writtenSeen_[i];
    }
    for (auto& w : lanes_[i].slave->Written(from)) writes.emplace_back(i, std::move(w));
  }
  std::vector<json> failed;
  for (auto& stream : trafficStreams_) {
    for (const auto& e : stream->Take()) {
      if (e.rfind("data: ", 0) != 0) continue;
      json entry = json::parse(e.substr(6), nullptr, false);
      if (entry.value("op", "") == "write" && !entry.value("ok", true)) failed.push_back(std::move(entry));
    }
  }
  std::lock_guard lock(ledgerMu_);
  for (auto& [lane, w] : writes) {
    ++writtenSeen_[lane];
    ++applied_[{lane, w.address}][w.values];
  }
  for (const auto& e : failed) {
    failedWrites_.insert({e.value("gatewayId", int64_t{0}), e.value("address", uint16_t{0}), e.value("values", Words{})});
  }
}

bool SoakTest::reached(const Command& c) {
  const Target& t = targets_[static_cast<size_t>(c.target)];
  auto it = applied_.find({t.lane, t.address});
  return it != applied_.end() && it->second.count(wordsOf(t, c.value));
}

bool SoakTest::failedOnWire(const Command& c) {
  const Target& t = targets_[static_cast<size_t>(c.target)];
  return failedWrites_.count({lanes_[t.lane].gateway, t.address, wordsOf(t, c.value)}) > 0;
}

std::vector<Command> SoakTest::unsettled(int lane, bool mqttOnly) {
  harvest();
  std::lock_guard lock(ledgerMu_);
  std::vector<Command> out;
  for (const auto& c : commands_) {
    if (c.via == Via::Probe || (mqttOnly && c.via != Via::Mqtt)) continue;
    if (lane >= 0 && targets_[static_cast<size_t>(c.target)].lane != lane) continue;
    if (!reached(c) && !failedOnWire(c)) out.push_back(c);
  }
  return out;
}

// Settled: everything not dropped by a full queue has reached the slave or failed on the wire.
bool SoakTest::waitSettled(int lane, bool mqttOnly, std::chrono::seconds limit) {
  auto settled = [&] {
    if (mqttOnly) return unsettled(-1, true).empty();
    return static_cast<int>(unsettled(lane, false).size()) <= overflow(lane);
  };
  if (WaitFor(settled, limit)) return true;
  auto left = unsettled(mqttOnly ? -1 : lane, mqttOnly);
  fail("commands not settled after " + std::to_string(limit.count()) + " s (" + (mqttOnly ? "MQTT" : lanes_[lane].name) +
       ", overflow lines " + (mqttOnly ? "-" : std::to_string(overflow(lane))) + "): " + describe(left));
  return false;
}

std::string SoakTest::describe(const std::vector<Command>& cs) {
  std::string out;
  for (size_t i = 0; i < cs.size() && i < 20; ++i) {
    const Target& t = targets_[static_cast<size_t>(cs[i].target)];
    out += lanes_[t.lane].name + "@" + std::to_string(t.address) + "=" + std::to_string(cs[i].value) +
           (cs[i].via == Via::Api ? "(api) " : "(mqtt) ");
  }
  return out + (cs.size() > 20 ? "…" : "");
}

// ---- actors ----

void SoakTest::fail(const std::string& what) {
  std::lock_guard lock(ledgerMu_);
  errors_.push_back(what);
}

json SoakTest::expect(const std::string& method, const std::string& path, const json& body, int status) {
  HttpAnswer a = bridge_->Request(method, path, body.is_null() ? "" : body.dump());
  ++edits_;
  if (a.status != status) fail(method + " " + path + " " + body.dump() + " -> " + std::to_string(a.status) + " " + a.body);
  return Body(a);
}

bool SoakTest::sendApiCommand(int target, Via via) {
  uint32_t value = nextValue(target);
  const Target& t = targets_[static_cast<size_t>(target)];
  HttpAnswer a = bridge_->Request("POST", "/api/params/" + std::to_string(t.param) + "/command",
                                  json{{"payload", std::to_string(value)}}.dump());
  if (a.status != 200) {
    fail("command " + std::to_string(value) + " -> " + std::to_string(a.status) + " " + a.body);
    return false;
  }
  accept(target, value, via);
  return true;
}

bool SoakTest::sendMqttCommand(int target, Via via) {
  uint32_t value = nextValue(target);
  const Target& t = targets_[static_cast<size_t>(target)];
  Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-t", t.topic, "-m",
               std::to_string(value)},
              dir_.file("pub.log"));
  int status = pub.Wait(30s);  // generous: a sanitized bridge and other tests share the cores
  if (status != 0) {
    fail("mosquitto_pub " + t.topic + " " + std::to_string(value) + " -> " + std::to_string(status));
    pub.Stop(SIGKILL);
    return false;
  }
  accept(target, value, via);
  return true;
}

int SoakTest::pickTarget(std::mt19937& rng) {
  // uint16 registers run out of new values after 65535 commands; long runs then use the others.
  for (;;) {
    int t = std::uniform_int_distribution<int>(0, static_cast<int>(targets_.size()) - 1)(rng);
    std::lock_guard lock(ledgerMu_);
    if (targets_[static_cast<size_t>(t)].words == 2 || targets_[static_cast<size_t>(t)].next < 65000) return t;
  }
}

void SoakTest::apiCommander(unsigned seed) {
  std::mt19937 rng(seed);
  while (!stop_) {
    int t = pickTarget(rng);
    {
      std::shared_lock gate(lanes_[targets_[static_cast<size_t>(t)].lane].gate);
      if (sendApiCommand(t)) ++apiCommands_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
  }
}

void SoakTest::mqttCommander(unsigned seed) {
  std::mt19937 rng(seed);
  while (!stop_) {
    int t = pickTarget(rng);
    {
      std::shared_lock gate(lanes_[targets_[static_cast<size_t>(t)].lane].gate);
      std::shared_lock mqtt(mqttGate_);
      if (sendMqttCommand(t)) ++mqttCommands_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(rng)));
  }
}

void SoakTest::dropper(unsigned seed) {
  std::mt19937 rng(seed);
  auto pause = [&](int lo, int hi) {
    auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
    while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(20ms);
  };
  while (!stop_) {
    pause(500, 4000);
    if (std::uniform_int_distribution<int>(0, 9)(rng) < 7) {
      flaky_->DropConnections();
      ++drops_;
    } else {
      flaky_->SetDropOnRequest(true);
      pause(50, 400);
      flaky_->SetDropOnRequest(false);
      ++dropWindows_;
    }
  }
}

// What a user does on the configuration screens, every answer checked.
void SoakTest::editor(unsigned seed) {
  std::mt19937 rng(seed);
  auto breathe = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng))); };
  int gap = 20;
  for (int cycle = 1; !stop_; ++cycle) {
    std::string n = std::to_string(cycle);
    // The live status keeps an entry for every parameter ever read, deleted ones included, and
    // every status event carries them all; polling each throw-away parameter would grow memory
    // by design at a rate no user reaches. One device in ten is polled.
    bool polled = cycle % 10 == 0;
    json dev = expect("POST", "/api/devices",
                      {{"gatewayId", scratchGateway_}, {"name", "scratch-" + n}, {"slaveId", 2}, {"pollSeconds", 1},
                       {"mqttPrefix", "scratch"}, {"enabled", polled}},
                      200);
    int64_t id = dev.value("id", int64_t{0});
    if (id == 0 || dev["slaveId"] != 2) fail("device create answered " + dev.dump());
    std::string path = "/api/devices/" + std::to_string(id);
    breathe();
    json p1 = expect("POST", path + "/params",
                     {{"pkey", "t"}, {"name", "Температура"}, {"regType", "input"}, {"address", 5}, {"dataType", "int16"},
                      {"scale", 0.1}, {"unit", "°C"}, {"enabled", true}},
                     200);
    json p2 = expect("POST", path + "/params",
                     {{"pkey", "sp"}, {"regType", "holding"}, {"address", 300}, {"dataType", "uint16"}, {"access", "rw"},
                      {"enabled", true}},
                     200);
    int64_t id1 = p1.value("id", int64_t{0}), id2 = p2.value("id", int64_t{0});
    breathe();
    json edited = expect("PUT", "/api/params/" + std::to_string(id1),
                         {{"pkey", "t"}, {"name", "Темп " + n}, {"regType", "input"}, {"address", 6}, {"dataType", "int16"},
                          {"scale", 0.5}, {"enabled", true}},
                         200);
    if (edited["address"] != 6 || edited["scale"] != 0.5) fail("parameter update answered " + edited.dump());
    expect("PUT", path + "/rename", {{"name", "переименован " + n}}, 200);
    expect("PUT", path + "/params/order", {{"ids", {id2, id1}}}, 200);
    json got = expect("GET", path, nullptr, 200);
    auto params = got.value("params", json::array());
    if (got["name"] != "переименован " + n || params.size() != 2 || params[0]["id"] != id2 || params[1]["name"] != "Темп " + n) {
      fail("device read back as " + got.dump());
    }
    breathe();
    json updated = expect("PUT", path,
                          {{"gatewayId", scratchGateway_}, {"name", "scratch-" + n}, {"slaveId", 2}, {"pollSeconds", 2},
                           {"mqttPrefix", "scratch"}, {"enabled", polled}},
                          200);
    if (updated["pollSeconds"] != 2) fail("device update answered " + updated.dump());
    expect("DELETE", "/api/params/" + std::to_string(id1), nullptr, 200);
    gap = gap == 20 ? 30 : 20;
    json gw = TcpGateway("scratch", steady_->Port());
    gw["gapMs"] = gap;
    if (expect("PUT", "/api/gateways/" + std::to_string(scratchGateway_), gw, 200)["gapMs"] != gap) fail("gateway update");
    breathe();
    expect("DELETE", path, nullptr, 200);
    expect("GET", path, nullptr, 404);
    json status = expect("GET", "/api/status", nullptr, 200);
    if (!status.contains("gateways") || !status.contains("params")) fail("status answered " + status.dump());
    if (!expect("GET", "/api/modbus/log?limit=20", nullptr, 200).is_array()) fail("traffic log is not a list");
    expect("PUT", "/api/devices/" + std::to_string(lanes_[cycle % 2].device) + "/rename",
           {{"name", lanes_[cycle % 2].name + "-dev " + n}}, 200);
    ++editCycles_;
    breathe();
  }
}

void SoakTest::chaos(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  while (!stop_) {
    auto until = Clock::now() + std::chrono::milliseconds(1500 + pick(3000));
    while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (stop_) break;
    int r = pick(100);
    if (r < 35) {
      reloadLane(rng, pick(2));
    } else if (r < 50) {
      burst(pick(2));
    } else if (r < 75) {
      restartBroker(rng);
    } else if (r < 88) {
      resaveBrokerSettings();
    } else {
      tempGateway();
    }
  }
}

// A gateway, device or parameter edit: the runner is replaced, so its queue must be empty.
void SoakTest::reloadLane(std::mt19937& rng, int index) {
  Lane& lane = lanes_[index];
  std::unique_lock gate(lane.gate);
  waitSettled(index, false, 60s);
  int n = ++reloads_;
  switch (n % 3) {
    case 0: {
      json gw = TcpGateway(lane.name, lane.slave->Port());
      gw["gapMs"] = 5 + 5 * (n % 2);
      if (expect("PUT", "/api/gateways/" + std::to_string(lane.gateway), gw, 200)["gapMs"] != gw["gapMs"]) fail("gateway edit");
      break;
    }
    case 1: {
      int poll = 1 + static_cast<int>(rng() % 2);
      json dev = expect("PUT", "/api/devices/" + std::to_string(lane.device),
                        {{"gatewayId", lane.gateway}, {"name", lane.name + "-dev"}, {"slaveId", 1}, {"pollSeconds", poll},
                         {"mqttPrefix", lane.name}, {"enabled", true}},
                        200);
      if (dev["pollSeconds"] != poll) fail("device edit answered " + dev.dump());
      break;
    }
    default: {
      json p = expect("PUT", "/api/params/" + std::to_string(lane.readOnlyParam),
                      {{"pkey", "temp"}, {"name", "Температура " + std::to_string(n)}, {"regType", "input"}, {"address", 1},
                       {"dataType", "int16"}, {"scale", 0.1}, {"unit", "°C"}, {"enabled", true}},
                      200);
      if (p["name"] != "Температура " + std::to_string(n)) fail("parameter edit answered " + p.dump());
    }
  }
}

// More commands than the queue holds while the slave answers slowly: the surplus is dropped
// with one log line each, the rest is written.
void SoakTest::burst(int index) {
  Lane& lane = lanes_[index];
  std::unique_lock gate(lane.gate);
  if (!waitSettled(index, false, 60s)) return;
  lane.slave->SetDelay(200ms);
  for (int i = 0; i < 90; ++i) {
    int t = index * 2 + (i % 2);
    if (targets_[static_cast<size_t>(t)].next >= 65000) t = index * 2 + 1;
    if (sendApiCommand(t)) ++burstCommands_;
  }
  lane.slave->SetDelay(0ms);
  waitSettled(index, false, 60s);
  ++bursts_;
}

void SoakTest::restartBroker(std::mt19937& rng) {
  std::unique_lock mqtt(mqttGate_);
  waitSettled(-1, true, 60s);
  broker_->Stop();
  if (!WaitFor([&] { return mqttState() != "online"; }, 20s)) fail("bridge still online with the broker stopped");
  std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2200));
  if (!WaitFor([&] { return broker_->Start(); }, 30s)) {
    fail("broker does not start again on port " + std::to_string(broker_->port()) + ": " + broker_->log());
    return;
  }
  ++restarts_;
  if (!WaitFor([&] { return mqttState() == "online"; }, 90s)) fail("bridge did not reconnect to the broker");
  probeAll();
}

// Saving the broker settings replaces the client even when nothing changed.
void SoakTest::resaveBrokerSettings() {
  std::unique_lock mqtt(mqttGate_);
  waitSettled(-1, true, 60s);
  expect("PUT", "/api/mqtt", {{"host", "127.0.0.1"}, {"port", broker_->port()}, {"baseTopic", kBaseTopic}, {"enabled", true}},
         200);
  ++resaves_;
  if (!WaitFor([&] { return mqttState() == "online"; }, 60s)) fail("bridge did not reconnect after saving settings");
  probeAll();
}

// Deleting a gateway reloads every runner.
void SoakTest::tempGateway() {
  std::unique_lock first(lanes_[0].gate);
  std::unique_lock second(lanes_[1].gate);
  waitSettled(0, false, 60s);
  waitSettled(1, false, 60s);
  json gw = TcpGateway("temporary", steady_->Port(), false);
  int64_t id = expect("POST", "/api/gateways", gw, 200).value("id", int64_t{0});
  if (expect("DELETE", "/api/gateways/" + std::to_string(id), nullptr, 200) != json{{"ok", true}}) fail("gateway delete");
  ++tempGateways_;
}

// A message published before the bridge has (re)subscribed its topic is lost by design; a probe
// that arrives shows the subscription is there. Probes stay out of the accounting.
void SoakTest::probeAll() {
  for (int t = 0; t < static_cast<int>(targets_.size()); ++t) {
    bool arrived = WaitFor(
        [&] {
          if (!sendMqttCommand(t, Via::Probe)) return false;
          ++probes_;
          Command c;
          {
            std::lock_guard lock(ledgerMu_);
            c = commands_.back();
          }
          return WaitFor(
              [&] {
                harvest();
                std::lock_guard lock(ledgerMu_);
                return reached(c) || failedOnWire(c);
              },
              1500ms);
        },
        60s);
    if (!arrived) fail("no probe arrived on " + targets_[static_cast<size_t>(t)].topic);
  }
}

// ---- checks at the end ----

bool SoakTest::allOnline() {
  json status = Body(bridge_->Get("/api/status"));
  if (status.value("mqtt", json::object()).value("state", "") != "online") return false;
  std::set<int64_t> online;
  for (const auto& g : status.value("gateways", json::array())) {
    if (g.value("online", false)) online.insert(g.value("gatewayId", int64_t{0}));
  }
  return online.count(lanes_[0].gateway) && online.count(lanes_[1].gateway) && online.count(scratchGateway_);
}

void SoakTest::checkStreamsAlive() {
  for (auto* group : {&statusStreams_, &trafficStreams_}) {
    for (auto& s : *group) {
      EXPECT_FALSE(s->ended()) << "an event stream ended";
      EXPECT_TRUE(s->WaitCount(s->Count() + 2, 20s)) << "an event stream stopped delivering";
    }
  }
}

// Final values first (nothing else is in flight now), then the whole ledger.
void SoakTest::checkCommands() {
  for (int t = 0; t < static_cast<int>(targets_.size()); ++t) {
    const Target& target = targets_[static_cast<size_t>(t)];
    std::shared_lock gate(lanes_[target.lane].gate);
    ASSERT_TRUE(sendApiCommand(t));
    ASSERT_TRUE(sendMqttCommand(t));
    Command last = commands_.back();
    EXPECT_TRUE(WaitFor(
        [&] {
          harvest();
          std::lock_guard lock(ledgerMu_);
          return reached(last);
        },
        20s))
        << target.topic << " " << last.value;
    Words held;
    for (int i = 0; i < target.words; ++i) held.push_back(lanes_[target.lane].slave->Holding(target.address + i));
    EXPECT_EQ(held, wordsOf(target, last.value)) << "register " << target.address << " of " << lanes_[target.lane].name;
  }
  for (int lane = 0; lane < 2; ++lane) {
    waitSettled(lane, false, 60s);
    EXPECT_EQ(static_cast<int>(unsettled(lane, false).size()), overflow(lane))
        << lanes_[lane].name << ": commands lost other than by a full queue: " << describe(unsettled(lane, false));
  }
  // Every write at a slave is one command, written once.
  std::lock_guard lock(ledgerMu_);
  std::map<std::pair<int, uint16_t>, std::set<Words>> sent;
  for (const auto& c : commands_) {
    const Target& t = targets_[static_cast<size_t>(c.target)];
    sent[{t.lane, t.address}].insert(wordsOf(t, c.value));
  }
  for (const auto& [where, values] : applied_) {
    for (const auto& [words, times] : values) {
      EXPECT_EQ(times, 1) << "written " << times << " times at " << lanes_[where.first].name << "@" << where.second;
      EXPECT_TRUE(sent[where].count(words)) << "a write nobody sent at " << lanes_[where.first].name << "@" << where.second;
    }
  }
}

// Allocator noise moves the figure by a few hundred kB; a leak moves every later sample.
void SoakTest::checkMemory() {
#ifdef VELMORA_SOAK_SANITIZED
  std::printf("soak_test: memory check skipped under a sanitizer\n");
#else
  auto median = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0L : v[v.size() / 2];
  };
  std::vector<long> third, fourth;
  for (const auto& [t, kb] : rss_) {
    if (t >= seconds_ * 0.75) {
      fourth.push_back(kb);
    } else if (t >= seconds_ * 0.5) {
      third.push_back(kb);
    }
  }
  ASSERT_GE(third.size(), 2u);
  ASSERT_GE(fourth.size(), 2u);
  long before = median(third), after = median(fourth);
  long tolerance = std::max(2048L, before / 10);
  EXPECT_LE(after, before + tolerance) << "resident memory still growing: median " << before << " kB in the third quarter, "
                                       << after << " kB in the last";
#endif
}

void SoakTest::printSummary() {
  int reachedN = 0, failedN = 0, lostProbes = 0;
  {
    std::lock_guard lock(ledgerMu_);
    for (const auto& c : commands_) {
      bool r = reached(c), f = !r && failedOnWire(c);
      if (c.via == Via::Probe) {
        lostProbes += !r && !f;
        continue;
      }
      reachedN += r;
      failedN += f;
    }
  }
  auto count = [&](const std::string& text) { return log_->Count(text); };
  std::printf("soak_test summary (seed %u, %d s):\n", seed_, seconds_);
  std::printf("  commands: %d api + %d mqtt + %d in %d bursts; reached %d, failed on the wire %d, "
              "dropped by full queues %d + %d; probes %d (%d lost while subscribing)\n",
              apiCommands_.load(), mqttCommands_.load(), burstCommands_.load(), bursts_.load(), reachedN, failedN,
              overflow(0), overflow(1), probes_.load(), lostProbes);
  std::printf("  disturbances: %d broker restarts, %d settings re-saves, %d lane reloads, %d temporary gateways, "
              "%d connection drops, %d drop windows; %d edit cycles, %d edit requests\n",
              restarts_.load(), resaves_.load(), reloads_.load(), tempGateways_.load(), drops_.load(),
              dropWindows_.load(), editCycles_.load(), edits_.load());
  std::printf("  reconnects: steady %d, flaky %d, broker %d\n",
              count("[gw " + std::to_string(lanes_[0].gateway) + "] подключено к"),
              count("[gw " + std::to_string(lanes_[1].gateway) + "] подключено к"), count("[mqtt] подключено к"));
  std::printf("  stream events:");
  for (auto& s : statusStreams_) std::printf(" %zu", s->Total());
  std::printf(" (status),");
  for (auto& s : trafficStreams_) std::printf(" %zu", s->Total());
  std::printf(" (traffic)\n  VmRSS kB:");
  for (const auto& [t, kb] : rss_) std::printf(" %.0fs:%ld", t, kb);
  std::printf("\n");
}

TEST_F(SoakTest, StaysHealthyUnderDisturbances) {
  std::mt19937 seeds(seed_);
  std::vector<std::thread> actors;
  actors.emplace_back([this, s = seeds()] { apiCommander(s); });
  actors.emplace_back([this, s = seeds()] { mqttCommander(s); });
  actors.emplace_back([this, s = seeds()] { dropper(s); });
  actors.emplace_back([this, s = seeds()] { editor(s); });
  actors.emplace_back([this, s = seeds()] { chaos(s); });

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds_);
  std::vector<size_t> seen(statusStreams_.size() + trafficStreams_.size(), 0);
  auto nextSample = start;
  while (Clock::now() < end && bridge_->process().running()) {
    std::this_thread::sleep_for(1s);
    harvest();
    if (Clock::now() < nextSample) continue;
    nextSample += 5s;
    rss_.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), VmRssKb(bridge_->process().pid()));
    size_t i = 0;
    for (auto* group : {&statusStreams_, &trafficStreams_}) {
      for (auto& s : *group) {
        if (s->Total() == seen[i] && !WaitFor([&] { return s->Total() > seen[i]; }, 20s)) fail("an event stream stalled");
        seen[i++] = s->Total();
      }
    }
  }
  stop_ = true;
  for (auto& a : actors) a.join();
  flaky_->SetDropOnRequest(false);

  ASSERT_TRUE(bridge_->process().running()) << "the bridge died:\n" << bridge_->log();
  EXPECT_TRUE(WaitFor([&] { return allOnline(); }, 90s)) << bridge_->Get("/api/status").body;
  checkStreamsAlive();
  checkCommands();
  checkMemory();
  printSummary();
  {
    std::lock_guard lock(ledgerMu_);
    for (const auto& e : errors_) ADD_FAILURE() << e;
  }

  EXPECT_EQ(bridge_->Stop(SIGTERM), 0) << bridge_->log();
  EXPECT_EQ(IntegrityCheck(bridge_->dbPath()), "ok");
  EXPECT_EQ(IntegrityCheck(bridge_->libPath()), "ok");
}

}  // namespace
}  // namespace velmora::testing
