// The service's single connection to an MQTT broker: follows the broker settings, reports the
// connection state, keeps the command subscriptions alive across reconnections, publishes the
// polled values and rebuilds a client that has stopped trying to reconnect (the watchdog).
//
// No operation here fails towards its caller: connection and subscription errors show only in
// Status(), in the log ("[mqtt] ..."), and a message that cannot be sent is dropped silently.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/models.h"

namespace velmora::mqtt {

// One incoming message on a command topic.
struct Message {
  std::string topic;
  std::string payload;
};

// Called by the client's own threads, possibly several at once; must not block.
using MessageHandler = std::function<void(const Message&)>;

// Wanted command subscriptions: exact topic -> handler.
using HandlerMap = std::map<std::string, MessageHandler>;

// "disabled", "connecting", "online" or "offline", and the text of the last connection
// error ("" when none).
struct ConnStatus {
  std::string state;
  std::string lastErr;
};

// Timings of the manager. The defaults are the product's; tests shorten them.
struct ManagerOptions {
  std::chrono::milliseconds watchdogTick{20'000};   // first tick one interval after creation
  std::chrono::milliseconds offlineLimit{45'000};   // outage after which a given-up client is rebuilt
  std::chrono::milliseconds firstRetry{5'000};      // between attempts of a client's first connection
  std::chrono::milliseconds reconnectMin{1'000};    // first wait after a lost connection, doubled ...
  std::chrono::milliseconds reconnectMax{30'000};   // ... up to this
  // Failed attempts in a row after which a client stops trying by itself; 0 = never. Only
  // tests set it, to reach the state the watchdog exists for.
  int giveUpAfter = 0;
};

class MQTTManager {
 public:
  struct Impl;
  explicit MQTTManager(std::shared_ptr<Impl> impl);
  ~MQTTManager();  // stops the watchdog and closes the client
  MQTTManager(const MQTTManager&) = delete;
  MQTTManager& operator=(const MQTTManager&) = delete;

  // Replaces the client whole (also when nothing changed): disconnects the old one, and with
  // the broker enabled and a host set starts a new one in the background ("connecting").
  void Apply(const MQTTConfig& cfg);

  // Replaces the wanted command subscriptions; when connected, unsubscribes dropped topics and
  // subscribes every wanted one (failures are logged per topic). Otherwise the next connection
  // subscribes them.
  void SetSubscriptions(HandlerMap handlers);

  // Sends one QoS 0 message without waiting when a client is connected (or still trying) and
  // the topic is not empty; otherwise drops it. Never blocks on the network.
  void Publish(const std::string& topic, const std::string& payload, bool retain);

  ConnStatus Status() const;

  // The base topic of the current settings, trimmed of white space and then of "/" at both
  // ends; "" before the first Apply.
  std::string BaseTopic() const;

  // Disconnects the client (250 ms quiet time) and drops it; state, settings and
  // subscriptions stay. Called once at shutdown.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

// State "disabled", no client, no settings; starts the watchdog.
std::unique_ptr<MQTTManager> NewMQTTManager(ManagerOptions options = {});

}  // namespace velmora::mqtt
