/*
 * Builds the end-to-end test rig and a log capture. LogCapture points the core log sink at a
 * shared list guarded by a mutex. Rig brings up, in order, a store in a temporary directory, a
 * broker, an MQTT manager that it waits to see online, a gateway Manager on top of those, and a
 * mosquitto_sub process that writes every message as "retain|topic|payload". The other helpers add
 * configuration rows through the store, parse the subscriber's output, publish with mosquitto_pub,
 * and read the manager's snapshots and the traffic log.
 */
#include "poller/testrig.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <sstream>

#include "core/log.h"

namespace velmora::poller::testrig {
namespace {

// The sink may be called from any thread that logs, while tests read the lines, so every access
// holds logMu. Because the list is global, only one capture makes sense at a time.
std::mutex logMu;
std::vector<std::string> logLines;

void sink(std::string_view line) {
  std::lock_guard lock(logMu);
  logLines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard lock(logMu);
    // Clearing here drops lines left by an earlier capture.
    logLines.clear();
  }
  core::SetLogSink(sink);
}

LogCapture::~LogCapture() { core::SetLogSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(logMu);
  return logLines;
}

int LogCapture::Count(const std::string& part) const {
  int n = 0;
  // Counts lines, not occurrences, so a line that holds part twice still counts once.
  for (const std::string& line : Lines()) n += line.find(part) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(const std::string& part, int times) const {
  return velmora::testing::WaitFor([&] { return Count(part) >= times; });
}

Rig::Rig() {
  store_ = std::move(*core::Store::Open(dir_.file("velmora.db")));
  // A broker that fails to start marks the test as failed but lets construction go on.
  if (!broker_.Start()) ADD_FAILURE_AT(__FILE__, __LINE__);
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker_.port();
  cfg.BaseTopic = "test";
  cfg.ClientID = "poller-test";
  cfg.Enabled = true;
  mqtt_ = mqtt::NewMQTTManager();
  mqtt_->Apply(cfg);
  // The Manager is created only after the connection has been awaited. The result of the wait is
  // not checked.
  velmora::testing::WaitFor([&] { return mqtt_->Status().state == "online"; });
  mgr_ = std::make_unique<Manager>(*store_, *mqtt_, log_);

  // -V mqttv5 with retain-as-published keeps the retain flag of live messages visible.
  std::string port = std::to_string(broker_.port());
  // The "%r|%t|%p" format prints the retain flag, topic and payload on each line, which Messages
  // parses. The probe topic serves both the readiness check below and Flush.
  sub_ = velmora::testing::Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-V", "mqttv5",
                                    "--retain-as-published", "-t", "test/#", "-t", "probe", "-F", "%r|%t|%p"},
                                   dir_.file("sub.log"));
  // The subscriber is ready once it sees a probe of ours.
  velmora::testing::WaitFor([&] {
    // The probe is published again on every poll, because probes sent before the subscriber has
    // subscribed are lost.
    std::system(("mosquitto_pub -h 127.0.0.1 -p " + port + " -t probe -m x").c_str());
    return sub_.Output().find("|probe|x") != std::string::npos;
  });
}

Rig::~Rig() {
  // Runners stop first, and the manager goes before the MQTT manager and store it was given. The
  // subscriber is terminated last.
  mgr_->StopAll();
  mgr_.reset();
  mqtt_.reset();
  sub_.Stop(SIGTERM);
}

int64_t Rig::AddGateway(const GatewayOptions& o) {
  velmora::Gateway g;
  g.Name = "gw";
  g.ConnType = o.connType;
  g.Host = o.host;
  g.Port = o.port;
  g.SerialDevice = o.serialDevice;
  g.TimeoutMs = o.timeoutMs;
  g.GapMs = o.gapMs;
  g.ReconnectMs = o.reconnectMs;
  g.Enabled = o.enabled;
  g.BatchReads = o.batchReads;
  g.BatchHole = o.batchHole;
  return *store_->CreateGateway(g);
}

int64_t Rig::AddDevice(int64_t gatewayID, int slaveID, const std::string& prefix, int pollSeconds, bool enabled) {
  Device d;
  d.GatewayID = gatewayID;
  // The name comes from the slave ID alone, so two devices with the same slave share a name.
  d.Name = "dev" + std::to_string(slaveID);
  d.SlaveID = slaveID;
  d.MqttPrefix = prefix;
  d.PollSeconds = pollSeconds;
  d.Enabled = enabled;
  return *store_->CreateDevice(d);
}

int64_t Rig::AddParam(int64_t deviceID, Parameter p) {
  p.DeviceID = deviceID;
  // The parameter is enabled whatever the caller passed.
  p.Enabled = true;
  return *store_->CreateParam(p);
}

std::vector<Message> Rig::Messages(const std::string& topic) const {
  std::vector<Message> out;
  std::istringstream in(sub_.Output());
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find('|');
    // The line is split only at the first two bars, so a payload that contains '|' stays whole. A
    // line with fewer than two bars is skipped.
    size_t b = a == std::string::npos ? a : line.find('|', a + 1);
    if (b == std::string::npos) continue;
    Message m{line.substr(0, a) == "1", line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    // The topic must match exactly; wildcards are not expanded.
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

bool Rig::WaitMessages(const std::string& topic, size_t count) const {
  return velmora::testing::WaitFor([&] { return Messages(topic).size() >= count; });
}

std::string Rig::Retained(const std::string& topic) const {
  // -C 1 exits after one message and -W 3 after three seconds. The counter gives each call its own
  // log file, so an earlier answer can't be read again.
  velmora::testing::Process sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-t", topic,
                                 "--retained-only", "-C", "1", "-W", "3"},
                                dir_.file("retained-" + std::to_string(++retainedAsked_) + ".log"));
  sub.Wait(std::chrono::seconds(5));
  std::string out = sub.Output();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void Rig::PublishCommand(const std::string& topic, const std::string& payload) const {
  velmora::testing::Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-t",
                                 topic, "-m", payload},
                                dir_.file("pub.log"));
  pub.Wait(std::chrono::seconds(10));
}

bool Rig::PublishCommandUntil(const std::string& topic, const std::string& payload,
                              const std::function<bool()>& cond) const {
  // Up to 20 rounds of a publish plus a 500 ms wait, so about ten seconds plus the publishing
  // time.
  for (int i = 0; i < 20; ++i) {
    PublishCommand(topic, payload);
    if (velmora::testing::WaitFor(cond, std::chrono::milliseconds(500))) return true;
  }
  return false;
}

void Rig::Flush() const {
  // The counter is shared by all rigs, so each mark is unique and an earlier flush's probe can't
  // end this wait.
  static int n = 0;
  std::string mark = "flush" + std::to_string(++n);
  PublishCommand("probe", mark);
  velmora::testing::WaitFor([&] { return sub_.Output().find("|probe|" + mark) != std::string::npos; });
}

std::optional<ParamStatus> Rig::Param(int64_t id) const {
  // Each call takes a fresh snapshot and returns a copy of the first matching entry.
  for (const ParamStatus& s : mgr_->Snapshot().params) {
    if (s.ParamID == id) return s;
  }
  return std::nullopt;
}

std::optional<GatewayStatus> Rig::Gateway(int64_t id) const {
  for (const GatewayStatus& s : mgr_->Snapshot().gateways) {
    if (s.GatewayID == id) return s;
  }
  return std::nullopt;
}

bool Rig::WaitParam(int64_t id, const std::function<bool(const ParamStatus&)>& cond) const {
  return velmora::testing::WaitFor([&] {
    auto s = Param(id);
    return s && cond(*s);
  });
}

std::vector<ModbusEntry> Rig::Traffic(const std::string& pkey) const {
  std::vector<ModbusEntry> out;
  for (ModbusEntry& e : log_.Snapshot({}, 0, 0)) {
    // Keeps entries whose key matches exactly, in the order the snapshot gives.
    if (e.ParamPKey == pkey) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velmora::poller::testrig

namespace velmora::poller::testrig {

int64_t Rig::LastID(const std::string& pkey) const {
  auto all = Traffic(pkey);
  return all.empty() ? 0 : all.back().ID;
}

bool Rig::WaitRequests(const std::string& pkey, size_t count) const {
  // The baseline is read once, before waiting, and passed on every poll as the snapshot's second
  // argument. Entries with other keys are not counted.
  int64_t since = LastID(pkey);
  return velmora::testing::WaitFor([&] {
    size_t n = 0;
    for (const ModbusEntry& e : log_.Snapshot({}, since, 0)) n += e.ParamPKey == pkey;
    return n >= count;
  });
}

}  // namespace velmora::poller::testrig
