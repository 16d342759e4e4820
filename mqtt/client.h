// One MQTT client on top of paho: keeps one broker connection up by itself (first connection
// retried at a fixed interval, lost connections retried with a doubling wait up to a cap),
// keeps the broker's subscriptions in line with what its owner wants, routes incoming
// messages to per-subscription handlers, and tells its owner about every connection, every
// loss and every failed attempt, with the cause in words a user understands. Internal to mqtt/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "mqtt/connfault.h"
#include "mqtt/mqttmgr.h"

namespace mqtt {
class async_client;
class connect_options;
class exception;
class token;
}  // namespace mqtt

namespace velmora::mqtt {

struct ClientSettings {
  FaultPlace place;       // host and port, for the texts of failures and for the probe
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
  // The bridge's availability topic: "online" (retained) on every connection before anything
  // else, "offline" as the last will and before a disconnect. Empty: none.
  std::string statusTopic;
};

class Client;
class Outbox;
class PahoFeed;

// One failed connection attempt.
struct Attempt {
  std::string error;          // the cause, for people
  bool reconnecting = false;  // the client has been connected before
  bool lastOne = false;       // the client stops trying after this one
};

// All are called on the client's own task, one at a time, never while the client holds a lock.
struct ClientEvents {
  std::function<HandlerMap()> wanted;        // the subscriptions wanted now (may take its owner's lock)
  std::function<void(Client&)> connected;    // after every successful connection, subscriptions requested
  std::function<void(Client&, const std::string&)> lost;  // an established connection broke
  std::function<void(Client&, const Attempt&)> failed;    // a connection attempt failed
  std::function<void(Client&, const std::string& topic, const std::string& error)> subscribeFailed;
};

// True when an MQTT topic filter (with "+" and "#") matches a topic name.
bool topicMatches(std::string_view filter, std::string_view topic);

class Client {
 public:
  // Fails when paho refuses the settings (for example a malformed server URI).
  static Result<std::unique_ptr<Client>> Create(const ClientSettings& settings, ClientEvents events);
  ~Client();  // stops trying and waits for its task (not when called from within an event)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting in the background.
  void Start();

  // True while connected and also while it still tries by itself; false once stopped or given up.
  bool IsConnected() const;

  // Asks the client's task to bring the broker's subscriptions in line with `wanted` again;
  // returns at once. Calls that come while one is being carried out are merged: the task
  // reads `wanted` afresh each time, so the last table wins.
  void RefreshSubscriptions();

  // Sends at QoS 0 without waiting; a message that cannot be sent is dropped (false: the
  // connection is closed or the outbox is full). Messages go out in the order of the calls, a
  // few milliseconds later, gathered with the ones that follow.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);

  // Messages published and not yet handed to the library; 0 before Start.
  size_t OutboxLength() const;

  // Stops trying and closes the connection, letting pending work finish for at most `quiet`.
  void Disconnect(std::chrono::milliseconds quiet);

 private:
  struct Router;
  struct Request {
    std::string topic;
    std::shared_ptr<::mqtt::token> token;
  };
  Client(const ClientSettings& settings, ClientEvents events);

  void run();
  Status connectOnce();
  std::string describe(const ::mqtt::exception& e);
  std::optional<ConnFault> probe();
  std::string serve();  // while connected; returns the cause of the loss, "" when stopped
  std::vector<Request> requestSubscriptions();
  void awaitSubscriptions(const std::vector<Request>& requests);
  bool pause(std::chrono::milliseconds wait);  // false when stopped meanwhile
  void publishStatus(const char* payload);
  bool stopping() const;
  bool interrupted() const;  // stopped, or the connection was lost
  void onLost(const std::string& cause);

  ClientSettings settings_;
  ClientEvents events_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<::mqtt::connect_options> options_;
  std::set<std::string> subscribed_;  // acknowledged on the current connection; task only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool lost_ = false;
  bool refresh_ = false;
  std::string lostCause_;
  std::atomic<bool> active_{false};
  // Kept by us rather than asked of paho: paho's own answer takes a lock that its connecting
  // thread holds through name resolution, and Publish must never wait for that.
  std::atomic<bool> open_{false};
  // Stopping it (a stop request, see Start) sets stop_ and wakes every wait of the task.
  std::jthread task_;

  // Hands the outbox's messages to cli_, which may still report on them (and hand messages
  // over) while it goes, so it goes after it.
  std::unique_ptr<PahoFeed> feed_;
  // Declared late so it goes early: destroying it closes the socket and ends paho's callbacks
  // while everything they touch still exists.
  std::unique_ptr<::mqtt::async_client> cli_;
  // Hands messages to cli_, so it goes before it. Made by Start.
  std::unique_ptr<Outbox> outbox_;
};

}  // namespace velmora::mqtt
