// Test helpers for the broker tests: a paho client playing the other side of the broker, the
// process log captured line by line, a TCP listener that accepts and drops connections
// (a "broker" that never answers), and a broker that can be frozen with its connections open.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/models.h"
#include "tests/support/process.h"

namespace mqtt {
class async_client;
}

namespace velmora::mqtt::testing {

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Peer {
 public:
  Peer(int port, const std::string& clientID);
  ~Peer();
  bool Connected() const;
  bool Subscribe(const std::string& filter);  // waits for the broker's answer
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false);  // waits
  std::vector<Received> Messages() const;
  // Waits until a message on `topic` has arrived.
  bool WaitFor(const std::string& topic) const;

 private:
  std::unique_ptr<::mqtt::async_client> cli_;
  mutable std::mutex mu_;
  std::vector<Received> got_;
};

// Collects every line of the process log while it lives (one at a time).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  static int Count(const std::string& part);
  static bool Contains(const std::string& part) { return Count(part) > 0; }
  static std::string All();
};

// Accepts connections on 127.0.0.1:port and closes them at once, counting them.
class DropListener {
 public:
  explicit DropListener(int port);
  ~DropListener();
  bool listening() const { return fd_ >= 0; }
  int accepted() const { return accepted_; }
  void Close();

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An anonymous mosquitto on a free loopback port that can be frozen (SIGSTOP) with its
// connections left open, as a hung broker or a host gone silent looks from outside, and
// thawed again (SIGCONT). Stopped by its own pid.
class FreezableBroker {
 public:
  FreezableBroker();
  ~FreezableBroker();  // thaws it first, so that it can end
  bool Start();        // waits until the port accepts connections
  void Freeze();
  void Thaw();
  int port() const { return port_; }
  std::string log() const { return process_.Output(); }

 private:
  velmora::testing::TempDir dir_;
  int port_;
  velmora::testing::Process process_;
  bool frozen_ = false;
};

// How many times `part` occurs in a broker's log.
int CountInBrokerLog(const std::string& log, const std::string& part);

// Broker settings for a test broker on 127.0.0.1:port, enabled, anonymous.
inline MQTTConfig configFor(int port) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Enabled = true;
  return c;
}

}  // namespace velmora::mqtt::testing
