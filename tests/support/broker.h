// Test support: a real mosquitto broker on a free loopback port, started and stopped by pid.
#pragma once

#include <string>

#include "tests/support/process.h"

namespace velmora::testing {

struct BrokerOptions {
  std::string passwordFile{};  // mosquitto_passwd file; empty = anonymous allowed
  std::string certFile{};      // TLS listener when set
  std::string keyFile{};
  bool logMessages = false;  // every message in the log, with the client id that sent it
};

class Broker {
 public:
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  bool Start();  // waits until the port accepts connections
  void Stop();
  int port() const { return port_; }
  std::string log() const { return process_.Output(); }

 private:
  TempDir dir_;
  BrokerOptions options_;
  int port_;
  Process process_;
};

// Writes a mosquitto password file with one user.
bool MakePasswordFile(const std::string& path, const std::string& user, const std::string& password);

// True when a TCP connection to 127.0.0.1:port succeeds.
bool PortOpen(int port);

}  // namespace velmora::testing
