// Test rig of the polling engine's end-to-end tests: a configuration file written through the
// real store, a real mosquitto with a subscriber that records every message (retain flag
// included), the real broker connection manager, the traffic log and the gateway manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store.h"
#include "mqtt/mqttmgr.h"
#include "poller/modbuslog.h"
#include "poller/poller.h"
#include "tests/support/broker.h"
#include "tests/support/process.h"

namespace velmora::poller::testrig {

// Captures the process log for the lifetime of the object (one at a time).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  int Count(const std::string& part) const;  // lines containing part
  bool WaitFor(const std::string& part, int times = 1) const;
};

struct Message {
  bool retain = false;
  std::string topic;
  std::string payload;
};

struct GatewayOptions {
  ConnKind connType = ConnKind::TcpNative;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string serialDevice{};
  int timeoutMs = 300;
  int gapMs = 1;
  int reconnectMs = 100;
  bool enabled = true;
  bool batchReads = false;
  int batchHole = 0;
};

class Rig {
 public:
  Rig();   // store, broker, manager connected ("online"), subscriber listening on "test/#"
  ~Rig();  // stops the runners before anything they use goes away

  int64_t AddGateway(const GatewayOptions& o);
  int64_t AddDevice(int64_t gatewayID, int slaveID, const std::string& prefix, int pollSeconds = -1,
                    bool enabled = true);
  int64_t AddParam(int64_t deviceID, Parameter p);  // enabled, retain unset unless given

  std::vector<Message> Messages(const std::string& topic) const;  // full topic
  bool WaitMessages(const std::string& topic, size_t count) const;
  void PublishCommand(const std::string& topic, const std::string& payload) const;
  // For the first command after a start: the bridge subscribes in the background, so a QoS 0
  // message sent before its subscription is in place is lost. Publishes again every 500 ms
  // (at most 20 times) until cond holds; the command must be one that may arrive twice.
  bool PublishCommandUntil(const std::string& topic, const std::string& payload,
                           const std::function<bool()>& cond) const;
  // Sends a probe through the broker and waits until the subscriber has it, so messages the
  // bridge sent before are most likely recorded.
  void Flush() const;

  std::optional<ParamStatus> Param(int64_t id) const;
  std::optional<GatewayStatus> Gateway(int64_t id) const;
  bool WaitParam(int64_t id, const std::function<bool(const ParamStatus&)>& cond) const;
  // Traffic entries of one parameter key still held by the log (the newest 2000 of all),
  // oldest first, and the id of the newest one (0 when none).
  std::vector<ModbusEntry> Traffic(const std::string& pkey) const;
  int64_t LastID(const std::string& pkey) const;
  // Waits until `count` more entries of the key have been appended.
  bool WaitRequests(const std::string& pkey, size_t count) const;

  core::Store& store() { return *store_; }
  Manager& mgr() { return *mgr_; }
  ModbusLog& log() { return log_; }
  int brokerPort() const { return broker_.port(); }
  velmora::testing::Broker& broker() { return broker_; }
  mqtt::MQTTManager& mqtt() { return *mqtt_; }
  // The message the broker holds retained on a topic ("" when none within 3 s), asked by a
  // fresh subscriber, so it is what a client connecting now would be told.
  std::string Retained(const std::string& topic) const;

 private:
  velmora::testing::TempDir dir_;
  velmora::testing::Broker broker_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<mqtt::MQTTManager> mqtt_;
  ModbusLog log_{2000};
  std::unique_ptr<Manager> mgr_;
  velmora::testing::Process sub_;
  mutable int retainedAsked_ = 0;
};

}  // namespace velmora::poller::testrig
