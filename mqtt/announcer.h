// Keeps what the broker holds for Home Assistant in line with the configuration: the discovery
// configs of every enabled parameter of every enabled device on an enabled gateway, and each
// such device's availability topic. Works on its own thread: the hooks below only note what
// happened and never wait.
//
// Every retained message it has sent is remembered with its payload; a pass sends what is new or
// changed and an empty retained message for what is no longer wanted (a deleted or disabled
// parameter, a device or gateway switched off, discovery switched off, a new prefix or bridge
// id). After a (re)connection and when Home Assistant announces itself on its status topic,
// everything wanted is sent again. While discovery is on it also listens to its own config tree,
// so configs left by an earlier run that are no longer wanted are removed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/models.h"
#include "mqtt/discovery.h"
#include "mqtt/mqttmgr.h"

namespace velmora::mqtt {

struct InventoryDevice {
  Device device;  // with its parameters, defaults applied
  DeviceMaker maker;
};
// The devices to announce; fails with the database's error (the last good one is kept).
using InventoryLoader = std::function<Result<std::vector<InventoryDevice>>()>;

class Announcer {
 public:
  Announcer(MQTTManager& mqtt, InventoryLoader load, std::string version);
  ~Announcer();  // Stop
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // The configuration or the broker settings may have changed.
  void ConfigChanged();
  // The outcome of a read as the gateway manager sees it (see poller::Manager::Hooks: parameter
  // 0 is all of the device's parameters); only changes cause work.
  void DeviceHealth(int64_t deviceID, int64_t paramID, bool answered);
  // Ends the thread; nothing is sent afterwards.
  void Stop();

 private:
  using Retained = std::map<std::string, std::string>;  // topic -> payload

  void run(std::stop_token stop);
  void pass(bool reload, bool resend, std::set<std::string> strays);
  Retained wantedFor(const BridgeInfo& info);
  void listen(const BridgeInfo& info);
  void onConnected();
  void onMessage(const Message& m);

  MQTTManager& mqtt_;
  const InventoryLoader load_;
  const std::string version_;

  std::mutex mu_;  // guards the fields up to the thread
  std::condition_variable_any wake_;
  bool reload_ = true;
  bool resend_ = false;
  bool dirty_ = false;
  std::set<std::string> strays_;      // configs of ours seen at the broker, to look at
  // Per device, whether the last read of each parameter was answered.
  std::unordered_map<int64_t, std::map<int64_t, bool>> reads_;
  Retained wanted_;                   // what the last pass wanted (for the listener)

  // The thread's own.
  std::vector<InventoryDevice> inventory_;
  Retained sent_;
  // Strays taken from the listener while the connection was not yet online (the broker hands
  // retained configs out as soon as the subscription is made, before the client reports the
  // connection): looked at in the first pass online.
  std::set<std::string> heldStrays_;
  std::string listening_;  // the prefix and bridge id of the subscriptions in place

  std::jthread thread_;
};

}  // namespace velmora::mqtt
