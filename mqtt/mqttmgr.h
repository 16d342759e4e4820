// The service's single connection to an MQTT broker: follows the broker settings, reports the
// connection state, keeps the command subscriptions alive across reconnections, publishes the
// polled values, tells its owner about every (re)connection and rebuilds a client that has
// stopped trying to reconnect (the watchdog).
//
// No operation here fails towards its caller: connection and subscription errors show only in
// Status(), in the log ("[mqtt] ..."), and a message that cannot be sent is dropped silently.
// No operation waits for the broker: only Apply and Close wait, for the old connection to close.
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
//
// While a client tries to connect ("connecting" before its first connection, "offline" after
// a loss), lastErr is the cause of its latest failed attempt, in Russian, one of: the broker
// refused the login or password / did not authorise the client / refused the client id or the
// protocol version; the host refuses connections on the port (no broker there); the host is
// unreachable, does not answer, or its name is not found / cannot be looked up; a TLS failure
// (the broker's certificate did not pass the check, or the handshake failed); the broker took
// the connection but did not answer MQTT (also a hung broker). After a loss it is first the
// loss itself ("соединение с брокером разорвано", also when the broker stopped answering
// pings). A successful connection clears it.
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

// Who the bridge is under the current settings (core/bridgeid.h gives the defaults).
struct BridgeInfo {
  bool enabled = false;    // the broker is switched on and has a host
  std::string base;        // as BaseTopic()
  std::string bridgeID;
  bool discovery = false;
  std::string discoveryPrefix;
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

  // Replaces the wanted command subscriptions and returns at once. The client's own thread
  // then unsubscribes the dropped topics and subscribes the wanted ones not yet in place
  // (failures are logged per topic: refused by the broker, no answer, not connected); topics
  // already subscribed stay as they are. Calls that overlap are merged: the last table is the
  // one the broker ends up with. Without a connection the next connection subscribes the table.
  void SetSubscriptions(HandlerMap handlers);

  // Sets the function called after every successful connection and reconnection of the
  // current client, once that connection's subscriptions have been requested (their answers
  // may still be on the way), on the client's own thread and never while the manager holds
  // its lock: it may call Publish, Status, BaseTopic and SetSubscriptions. The state is
  // already "online" when it runs. Replaces the previous one (an empty function: none); takes
  // effect from the next connection. It reports nothing; failures of what it publishes are
  // dropped like any other publish.
  void SetOnConnected(std::function<void()> fn);

  // Sends one QoS 0 message without waiting when a client is connected (or still trying) and
  // the topic is not empty; otherwise drops it and answers false. Never blocks on the network.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);

  ConnStatus Status() const;

  // Messages the current client has queued and not yet handed to the MQTT library (a scraper's
  // gauge of a broker that cannot keep up); 0 without a client.
  size_t OutboxLength() const;

  // The identity under the settings of the last Apply.
  BridgeInfo Bridge() const;

  // A second table of subscriptions and a second connection hook, for the discovery announcer:
  // kept apart from the command table, which the gateway manager replaces whole. Same rules as
  // SetSubscriptions and SetOnConnected (the hook runs after the command hook).
  void SetServiceSubscriptions(HandlerMap handlers);
  void SetOnServiceConnected(std::function<void()> fn);

  // The base topic of the current settings, trimmed of white space and then of "/" at both
  // ends; "" before the first Apply.
  std::string BaseTopic() const;

  // Stops the watchdog, disconnects the client (250 ms quiet time) and drops it; state,
  // settings and subscriptions stay. When it returns, the connection hook is not running and
  // will not run again unless Apply is called. Called once at shutdown.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

// State "disabled", no client, no settings; starts the watchdog.
std::unique_ptr<MQTTManager> NewMQTTManager(ManagerOptions options = {});

}  // namespace velmora::mqtt
