// Helpers for the API's process tests: JSON answers of the real bridge, an event-stream reader
// over a real connection, a topic watcher on a real broker, and Modbus rigs made of libmodbus
// slaves with the gateways, devices and parameters that poll them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/bridge.h"
#include "tests/support/modbus_slave.h"
#include "tests/support/process.h"

namespace velmora::testing {

using nlohmann::json;

// The body parsed as JSON; a discarded value when it is not JSON.
json Body(const HttpAnswer& a);

// Request with a JSON body; fails the test (ADD_FAILURE) on a status other than `expect`.
json Call(const Bridge& b, const std::string& method, const std::string& path, const json& body = nullptr,
          int expect = 200);

// Ids of the new records.
int64_t CreateGateway(const Bridge& b, const json& body);
int64_t CreateDevice(const Bridge& b, const json& body);
int64_t AddParam(const Bridge& b, int64_t deviceID, const json& body);

// A gateway over Modbus TCP to the slave, enabled, polling quickly.
json TcpGateway(const std::string& name, int port, bool enabled = true);

// Reads an event stream on its own thread and collects the events ("data: ..." and comment
// lines alike, without the blank line after them).
class EventReader {
 public:
  // `headers`: extra header lines, each ending in "\r\n" (a cookie, a token).
  EventReader(int port, const std::string& path, const std::string& headers = "");
  ~EventReader();
  bool connected() const { return connected_.load(); }
  // The events so far, with the steady-clock moment each arrived.
  std::vector<std::string> Events() const;
  std::vector<std::chrono::steady_clock::time_point> Times() const;
  size_t Count() const;
  bool WaitCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Hands over the events collected so far and forgets them, so a reader that stays open for
  // hours keeps little; Total still counts them.
  std::vector<std::string> Take();
  size_t Total() const;  // events received since opening, taken or not
  std::string Headers() const;
  bool ended() const { return ended_.load(); }
  void Close();  // closes the connection from our side

  std::chrono::steady_clock::time_point opened() const { return opened_; }

 private:
  void run(int port, std::string path, std::string headers);

  int fd_ = -1;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  std::string raw_;
  std::string headers_;
  std::vector<std::string> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  size_t taken_ = 0;
  std::chrono::steady_clock::time_point opened_;
  std::thread thread_;
};

// Threads of a process (/proc/<pid>/task); each HTTP connection holds one.
int ThreadCount(pid_t pid);

// A mosquitto_sub that prints "topic payload" lines for every message under '#'.
class TopicWatcher {
 public:
  TopicWatcher(const TempDir& dir, int brokerPort);
  // Lines whose topic is exactly `topic`, payloads in arrival order.
  std::vector<std::string> Payloads(const std::string& topic) const;
  // Waits until the watcher receives messages.
  bool WaitSubscribed();

 private:
  int port_;
  std::string log_;
  Process process_;
};

// The bridge id a board has until one is given: this machine's host name, each character other
// than a Latin letter, a digit, "_" and "-" turned into "-".
std::string DefaultBridgeID();

// Keys of a JSON object in the order they were written.
std::vector<std::string> Keys(const std::string& objectText);

// Entry ids of a list of traffic entries.
std::vector<int64_t> Ids(const json& entries);

// What PRAGMA integrity_check says of a database file ("ok" when sound), opened read-only, or
// read-write with `recover` so that SQLite can first roll back what a killed process left.
std::string IntegrityCheck(const std::string& path, bool recover = false);

}  // namespace velmora::testing
