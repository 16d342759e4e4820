// One MQTT client on top of paho: keeps one broker connection up by itself (first connection
// retried at a fixed interval, lost connections retried with a doubling wait up to a cap),
// routes incoming messages to per-subscription handlers, and tells its owner about every
// connection, every loss and a first connection that was given up. Internal to mqtt/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "mqtt/mqttmgr.h"

namespace mqtt {
class async_client;
class connect_options;
}  // namespace mqtt

namespace velmora::mqtt {

struct ClientSettings {
  std::string serverURI;  // "tcp://host:port" or "ssl://host:port"
  std::string clientID;
  std::string username;  // empty: no login (and no password) is sent
  std::string password;
  bool useTLS = false;
  bool tlsInsecure = false;  // with TLS: accept any broker certificate
  std::chrono::milliseconds firstRetry{5'000};
  std::chrono::milliseconds reconnectMin{1'000};
  std::chrono::milliseconds reconnectMax{30'000};
  int giveUpAfter = 0;  // failed attempts in a row before it stops trying; 0 = never
};

class Client;

// Called on the client's own task, one at a time; they may call Subscribe.
struct ClientEvents {
  std::function<void(Client&)> connected;                        // after every successful connection
  std::function<void(Client&, const std::string&)> lost;         // an established connection broke
  std::function<void(Client&, const std::string&)> firstFailed;  // gave up before ever connecting
};

// True when an MQTT topic filter (with "+" and "#") matches a topic name.
bool topicMatches(std::string_view filter, std::string_view topic);

class Client {
 public:
  // Fails when paho refuses the settings (for example a malformed server URI).
  static Result<std::unique_ptr<Client>> Create(const ClientSettings& settings, ClientEvents events);
  ~Client();  // stops trying and waits for its task; never call from within an event
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting in the background.
  void Start();

  // True while connected and also while it still tries by itself; false once stopped or given up.
  bool IsConnected() const;
  // True only while a connection is actually up.
  bool IsOpen() const;

  // Subscribes at QoS 0 and waits for the broker's answer; fails with the broker's or paho's
  // error, when not connected, or when stopped meanwhile. The handler is kept for the topic.
  Status Subscribe(const std::string& topic, MessageHandler handler);
  // Forgets the handlers and asks the broker to unsubscribe, without waiting.
  void Unsubscribe(const std::vector<std::string>& topics);
  // Sends at QoS 0 without waiting; a message that cannot be sent is dropped.
  void Publish(const std::string& topic, const std::string& payload, bool retain);

  // Stops trying and closes the connection, letting pending work finish for at most `quiet`.
  void Disconnect(std::chrono::milliseconds quiet);

 private:
  struct Router;
  Client(const ClientSettings& settings, ClientEvents events);

  void run();
  Status connectOnce();
  bool pause(std::chrono::milliseconds wait);  // false when stopped meanwhile
  std::string waitLost();                      // the cause; "" when stopped meanwhile
  bool stopping() const;
  void onLost(const std::string& cause);

  ClientSettings settings_;
  ClientEvents events_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<::mqtt::connect_options> options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool lost_ = false;
  std::string lostCause_;
  std::atomic<bool> active_{false};
  // Kept by us rather than asked of paho: paho's own answer takes a lock that its connecting
  // thread holds through name resolution, and Publish must never wait for that.
  std::atomic<bool> open_{false};
  std::thread task_;

  // Declared last so it goes first: destroying it closes the socket and ends paho's callbacks
  // while everything they touch still exists.
  std::unique_ptr<::mqtt::async_client> cli_;
};

}  // namespace velmora::mqtt
