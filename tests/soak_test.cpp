// A bounded soak of the real bridge: two Modbus TCP slaves (one of them dropping its connections
// at random), a mosquitto broker that goes away and comes back, a user editing the configuration,
// six open event streams and a steady flow of commands from MQTT and the API, all at once, for
// VELMORA_SOAK_SECONDS (150 by default). Afterwards the process must be alive and connected again,
// every command must be accounted for, resident memory must have levelled off and the database
// must be sound after an orderly stop.
//
// Command accounting. Every command carries a value never sent to its register before, and the
// slaves record every write they apply. A dashboard command answers with its outcome: 200 only
// once the slave holds the value; 503 (gateway not connected, queue full) and 504 "команда
// устарела" for a command that must never be written, not even late; 502 and the other 504s
// (the device failed or did not answer the write) are counted but not checked. A command from
// the broker has no one to answer, so it ends as exactly one of: applied at the slave; written
// but failed on the wire (a write entry with ok false and its values in the traffic streams);
// or one log line of its gateway (queue full, refused, expired). Per gateway, the broker's
// commands that neither reached the slave nor failed on the wire may not outnumber those lines
// once the lines of the dashboard's "queue full" and "expired" answers are taken off.
// Reloads run among the commands: a replaced runner hands its queue to its successor. One loss
// remains by design: a QoS 0 message meets no subscription while the broker or the bridge's
// connection is being renewed, so broker restarts wait for the broker's commands to settle and
// afterwards probe each command topic until a probe arrives (probes are counted apart).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"
#include "tests/support/broker.h"
#include "tests/support/sanitizer.h"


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

// Counts lines of a growing log file that contain given fragments in this order, reading each
// byte once.
class LogCounter {
 public:
  using Pattern = std::vector<std::string>;
  explicit LogCounter(std::string path) : path_(std::move(path)) {}
  int Count(const Pattern& pattern) {
    std::lock_guard lock(mu_);
    update();
    return counts_[pattern];
  }
  // Only lines read after the first Watch of a pattern count for it; watch before counting.
  void Watch(const Pattern& pattern) {
    std::lock_guard lock(mu_);
    counts_[pattern];
  }

 private:
  static bool matches(std::string_view line, const Pattern& pattern) {
    size_t at = 0;
    for (const std::string& fragment : pattern) {
      at = line.find(fragment, at);
      if (at == std::string_view::npos) return false;
      at += fragment.size();
    }
    return true;
  }

  void update() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t start = 0;
    for (size_t eol; (eol = partial_.find('\n', start)) != std::string::npos; start = eol + 1) {
      std::string_view line(partial_.data() + start, eol - start);
      for (auto& [pattern, n] : counts_) n += matches(line, pattern);
    }
    partial_.erase(0, start);
  }

  std::mutex mu_;
  std::string path_;
  size_t offset_ = 0;
  std::string partial_;
  std::map<Pattern, int> counts_;
};

// A gateway whose writable parameters receive commands.
struct Lane {
  std::string name;
  ModbusSlave* slave = nullptr;
  int64_t gateway = 0;
  int64_t device = 0;
  int64_t readOnlyParam = 0;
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

// What the API answered to a command (None for the broker's commands).
enum class Answer {
  None,
  Written,       // 200
  NotConnected,  // 503 "шлюз не на связи"
  QueueFull,     // 503 "очередь команд переполнена"
  Expired,       // 504 "команда устарела: не записана за 5 с"
  TimedOut,      // 504 otherwise: the write went out, its answer did not come
  DeviceFailed,  // 502
  Unexpected,    // anything else, already reported
};
constexpr const char* kAnswerNames[] = {"none", "200", "503 not connected", "503 queue full",
                                        "504 expired", "504 timed out", "502", "unexpected"};
static_assert(std::size(kAnswerNames) == static_cast<size_t>(Answer::Unexpected) + 1);
const char* answerName(Answer a) { return kAnswerNames[static_cast<size_t>(a)]; }

// A command that must never reach the slave.
bool neverWritten(Answer a) { return a == Answer::NotConnected || a == Answer::QueueFull || a == Answer::Expired; }

Answer classify(const HttpAnswer& a) {
  std::string error = Body(a).value("error", "");
  switch (a.status) {
    case 200: return Answer::Written;
    case 502: return Answer::DeviceFailed;
    case 503:
      if (error == "шлюз не на связи") return Answer::NotConnected;
      if (error == "очередь команд переполнена") return Answer::QueueFull;
      return Answer::Unexpected;
    case 504: return error == "команда устарела: не записана за 5 с" ? Answer::Expired : Answer::TimedOut;
    default: return Answer::Unexpected;
  }
}

struct Command {
  int target;
  uint32_t value;
  Via via;
  Answer answer = Answer::None;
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
  void accept(const Command& c);
  void harvest();  // reads the slaves' write records and the traffic streams
  bool reached(const Command& c);
  bool failedOnWire(const Command& c);
  // Commands sent one way to a lane that neither reached the slave nor failed on the wire.
  std::vector<Command> unsettled(int lane, Via via);
  // Log lines of a lane's gateway that end a command without a write.
  LogCounter::Pattern overflowLine(int lane) const { return {gwTag(lane) + "очередь команд переполнена"}; }
  LogCounter::Pattern refusedLine(int lane) const { return {gwTag(lane) + "команда для ", " отклонена: "}; }
  LogCounter::Pattern expiredLine(int lane) const { return {gwTag(lane), ": команда устарела (ждала "}; }
  std::string gwTag(int lane) const { return "[gw " + std::to_string(lanes_[lane].gateway) + "] "; }
  // Of those lines, the ones left for the broker's commands: the dashboard's "queue full" and
  // "expired" answers each had one.
  int brokerLines(int lane);
  bool mqttSettled(int lane) { return static_cast<int>(unsettled(lane, Via::Mqtt).size()) <= brokerLines(lane); }
  bool waitSettled(std::chrono::seconds limit);  // the broker's commands to both lanes
  std::string describe(const std::vector<Command>& cs);

  // ---- actors ----
  Answer sendApiCommand(int target);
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
  std::atomic<int> apiCommands_{0}, mqttCommands_{0}, probes_{0}, burstCommands_{0}, burstOverflows_{0};
  std::atomic<int> restarts_{0}, resaves_{0}, reloads_{0}, bursts_{0}, tempGateways_{0};
  std::atomic<int> drops_{0}, dropWindows_{0}, editCycles_{0}, edits_{0};
};

void SoakTest::SetUp() {
  const char* env = std::getenv("VELMORA_SOAK_SEED");
  seed_ = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
  if (const char* s = std::getenv("VELMORA_SOAK_SECONDS")) seconds_ = std::max(40, std::atoi(s));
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
  // Lines are counted from the first Count on, for the patterns watched by then.
  for (int i = 0; i < 2; ++i) {
    for (const auto& pattern : {overflowLine(i), refusedLine(i), expiredLine(i)}) log_->Watch(pattern);
    log_->Watch({gwTag(i) + "подключено к"});
  }
  log_->Watch({"[mqtt] подключено к"});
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

void SoakTest::accept(const Command& c) {
  std::lock_guard lock(ledgerMu_);
  commands_.push_back(c);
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

std::vector<Command> SoakTest::unsettled(int lane, Via via) {
  harvest();
  std::lock_guard lock(ledgerMu_);
  std::vector<Command> out;
  for (const auto& c : commands_) {
    if (c.via != via || targets_[static_cast<size_t>(c.target)].lane != lane) continue;
    if (!reached(c) && !failedOnWire(c)) out.push_back(c);
  }
  return out;
}

int SoakTest::brokerLines(int lane) {
  int lines = log_->Count(overflowLine(lane)) + log_->Count(refusedLine(lane)) + log_->Count(expiredLine(lane));
  std::lock_guard lock(ledgerMu_);
  for (const auto& c : commands_) {
    if (targets_[static_cast<size_t>(c.target)].lane != lane) continue;
    lines -= c.answer == Answer::QueueFull || c.answer == Answer::Expired;
  }
  return lines;
}

// Before the broker goes away, everything it delivered must have ended at the bridge.
bool SoakTest::waitSettled(std::chrono::seconds limit) {
  if (WaitFor([&] { return mqttSettled(0) && mqttSettled(1); }, limit)) return true;
  for (int lane = 0; lane < 2; ++lane) {
    if (mqttSettled(lane)) continue;
    fail("MQTT commands not settled after " + std::to_string(limit.count()) + " s (" + lanes_[lane].name + ", " +
         std::to_string(brokerLines(lane)) + " lines): " + describe(unsettled(lane, Via::Mqtt)));
  }
  return false;
}

std::string SoakTest::describe(const std::vector<Command>& cs) {
  std::string out;
  for (size_t i = 0; i < cs.size() && i < 20; ++i) {
    const Target& t = targets_[static_cast<size_t>(cs[i].target)];
    const char* via = cs[i].via == Via::Api ? "api" : cs[i].via == Via::Mqtt ? "mqtt" : "probe";
    out += lanes_[t.lane].name + "@" + std::to_string(t.address) + "=" + std::to_string(cs[i].value) + "(" + via;
    if (cs[i].answer != Answer::None) out += std::string(" ") + answerName(cs[i].answer);
    out += ") ";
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

// Every command goes into the ledger, whatever the answer: even one answered unexpectedly may
// have been written, and every write at a slave must be one that was sent.
Answer SoakTest::sendApiCommand(int target) {
  uint32_t value = nextValue(target);
  const Target& t = targets_[static_cast<size_t>(target)];
  HttpAnswer a = bridge_->Request("POST", "/api/params/" + std::to_string(t.param) + "/command",
                                  json{{"payload", std::to_string(value)}}.dump());
  Command c{target, value, Via::Api, classify(a)};
  accept(c);
  const std::string what = "command " + lanes_[t.lane].name + "@" + std::to_string(t.address) + "=" + std::to_string(value);
  if (c.answer == Answer::Unexpected) fail(what + " -> " + std::to_string(a.status) + " " + a.body);
  if (c.answer == Answer::Written) {
    // The slave sends its answer and records the write under one lock, so the record is there.
    harvest();
    std::lock_guard lock(ledgerMu_);
    if (!reached(c)) errors_.push_back(what + " answered 200 before the slave had it");
  }
  return c.answer;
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
  accept({target, value, via});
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
    sendApiCommand(pickTarget(rng));
    ++apiCommands_;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
  }
}

void SoakTest::mqttCommander(unsigned seed) {
  std::mt19937 rng(seed);
  while (!stop_) {
    int t = pickTarget(rng);
    {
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

// A gateway, device or parameter edit among the commands: the runner is replaced and hands its
// queue to its successor.
void SoakTest::reloadLane(std::mt19937& rng, int index) {
  Lane& lane = lanes_[index];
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

// More commands than the queue holds, all at once, while the slave answers slowly: a dashboard
// command waits for its outcome, so each is sent by a thread of its own. The surplus is refused
// at once ("queue full"), the queue is written while it is young and dropped once it is older
// than a command may get ("expired").
void SoakTest::burst(int index) {
  Lane& lane = lanes_[index];
  constexpr int kCommands = 90;
  lane.slave->SetDelay(200ms);
  std::latch ready(kCommands);
  std::vector<std::thread> senders;
  for (int i = 0; i < kCommands; ++i) {
    int t = index * 2 + (i % 2);
    {
      std::lock_guard lock(ledgerMu_);
      if (targets_[static_cast<size_t>(t)].next >= 65000) t = index * 2 + 1;
    }
    senders.emplace_back([&, t] {
      ready.arrive_and_wait();
      if (sendApiCommand(t) == Answer::QueueFull) ++burstOverflows_;
      ++burstCommands_;
    });
  }
  for (auto& s : senders) s.join();
  lane.slave->SetDelay(0ms);
  ++bursts_;
}

void SoakTest::restartBroker(std::mt19937& rng) {
  std::unique_lock mqtt(mqttGate_);
  waitSettled(60s);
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
  waitSettled(60s);
  expect("PUT", "/api/mqtt", {{"host", "127.0.0.1"}, {"port", broker_->port()}, {"baseTopic", kBaseTopic}, {"enabled", true}},
         200);
  ++resaves_;
  if (!WaitFor([&] { return mqttState() == "online"; }, 60s)) fail("bridge did not reconnect after saving settings");
  probeAll();
}

// Deleting a gateway reloads every runner, the lanes' among them.
void SoakTest::tempGateway() {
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
    ASSERT_EQ(sendApiCommand(t), Answer::Written);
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
  // The broker's commands: none lost without a line, and no line for one that was written.
  // Probes may be lost while subscribing, so only their lines are allowed for.
  for (int lane = 0; lane < 2; ++lane) {
    WaitFor([&] { return mqttSettled(lane); }, 60s);
    auto lost = unsettled(lane, Via::Mqtt);
    size_t lostProbes = unsettled(lane, Via::Probe).size();
    int lines = brokerLines(lane);
    EXPECT_LE(static_cast<int>(lost.size()), lines)
        << lanes_[lane].name << ": MQTT commands neither written nor ended with a line: " << describe(lost);
    EXPECT_LE(lines, static_cast<int>(lost.size() + lostProbes))
        << lanes_[lane].name << ": more lines than MQTT commands that were not written (" << lost.size() << " + "
        << lostProbes << " probes)";
  }
  // The dashboard's commands refused or expired were never written, not even late (200 was
  // checked at the answer).
  harvest();
  std::lock_guard lock(ledgerMu_);
  std::vector<Command> late;
  for (const auto& c : commands_) {
    if (neverWritten(c.answer) && (reached(c) || failedOnWire(c))) late.push_back(c);
  }
  EXPECT_TRUE(late.empty()) << late.size() << " commands written although answered as never written: " << describe(late);
  // Every write at a slave is one command, written once.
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
#ifdef VELMORA_SANITIZED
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
  int answers[std::size(kAnswerNames)] = {};
  {
    std::lock_guard lock(ledgerMu_);
    for (const auto& c : commands_) {
      ++answers[static_cast<size_t>(c.answer)];
      bool r = reached(c), f = !r && failedOnWire(c);
      if (c.via == Via::Probe) {
        lostProbes += !r && !f;
        continue;
      }
      reachedN += r;
      failedN += f;
    }
  }
  auto count = [&](const LogCounter::Pattern& p) { return log_->Count(p); };
  std::printf("soak_test summary (seed %u, %d s):\n", seed_, seconds_);
  std::printf("  commands: %d api + %d mqtt + %d in %d bursts (%d refused as queue full); reached %d, failed on the "
              "wire %d; probes %d (%d lost while subscribing)\n",
              apiCommands_.load(), mqttCommands_.load(), burstCommands_.load(), bursts_.load(), burstOverflows_.load(),
              reachedN, failedN, probes_.load(), lostProbes);
  std::printf("  api answers:");
  for (size_t i = 1; i < std::size(kAnswerNames); ++i) std::printf(" %s %d;", kAnswerNames[i], answers[i]);
  std::printf("\n");
  for (int lane = 0; lane < 2; ++lane) {
    std::printf("  %s lines: queue full %d, refused %d, expired %d\n", lanes_[lane].name.c_str(),
                count(overflowLine(lane)), count(refusedLine(lane)), count(expiredLine(lane)));
  }
  std::printf("  disturbances: %d broker restarts, %d settings re-saves, %d lane reloads, %d temporary gateways, "
              "%d connection drops, %d drop windows; %d edit cycles, %d edit requests\n",
              restarts_.load(), resaves_.load(), reloads_.load(), tempGateways_.load(), drops_.load(),
              dropWindows_.load(), editCycles_.load(), edits_.load());
  std::printf("  reconnects: steady %d, flaky %d, broker %d\n",
              count({gwTag(0) + "подключено к"}), count({gwTag(1) + "подключено к"}), count({"[mqtt] подключено к"}));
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
