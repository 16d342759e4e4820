// Test support: independent Modbus slaves on loopback. ModbusSlave is a libmodbus slave over
// Modbus TCP, over RTU on a socat pseudo-terminal pair, or over RTU behind a socat TCP listener
// (RTU over TCP); tests set and read its tables and make it misbehave. ScriptedSlave answers
// each request with bytes chosen by the test, for broken answers no real slave would send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace velmora::testing {

struct SerialLine {
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 8;
  int stopBits = 1;
};

class ModbusSlave {
 public:
  // Each returns nullptr when the slave could not be started; the reason goes to stderr.
  static std::unique_ptr<ModbusSlave> StartTcp();
  static std::unique_ptr<ModbusSlave> StartRtu(SerialLine line = {}, uint8_t unit = 1);
  static std::unique_ptr<ModbusSlave> StartRtuOverTcp(SerialLine line = {}, uint8_t unit = 1);
  ~ModbusSlave();
  ModbusSlave(const ModbusSlave&) = delete;
  ModbusSlave& operator=(const ModbusSlave&) = delete;
  void Stop();

  // The address our client is given: "tcp://127.0.0.1:P", "rtu://<pty>", "rtuovertcp://127.0.0.1:P".
  std::string URL() const;
  int Port() const { return port_; }             // 0 for RTU on a pty
  std::string Device() const { return device_; }  // the client's end of the pty pair, else empty

  // The four tables, 65536 entries each, safe to use while the slave runs.
  void SetHolding(uint16_t address, uint16_t value);
  void SetInput(uint16_t address, uint16_t value);
  void SetCoil(uint16_t address, bool on);
  void SetDiscrete(uint16_t address, bool on);
  uint16_t Holding(uint16_t address) const;
  uint16_t Input(uint16_t address) const;
  bool Coil(uint16_t address) const;
  bool Discrete(uint16_t address) const;

  void SetAnswering(bool on);                   // false: requests are read and dropped
  void SetException(uint8_t code);              // not 0: every request gets this exception answer
  // A holding register the device does not define: a read that covers it gets the exception
  // "illegal data address", as many devices answer a read across a gap in their map. -1: none.
  void SetUndefinedHolding(int address);
  // true: every holding register a read returned is one higher afterwards, so every poll of a
  // parameter sees a new value (the load of a bridge that publishes on every poll).
  void SetChangeOnRead(bool on);
  void SetDelay(std::chrono::milliseconds d);   // answer this much later
  void SetDropOnRequest(bool on);               // close the connection instead of answering
  void DropConnections();                       // close every open connection now

  int Requests() const { return requests_; }  // requests received for this unit, answered or not
  int Writes() const { return writes_; }      // of them, writes (0x05, 0x06, 0x0F, 0x10)
  // One write the slave applied to its tables: registers as written, coils as 0 or 1.
  struct Write {
    uint8_t function = 0;
    uint16_t address = 0;
    std::vector<uint16_t> values;
  };
  // The writes applied so far, in arrival order, from the `from`-th on.
  std::vector<Write> Written(size_t from = 0) const;
  std::string Log() const;                    // what socat said, for failure messages

 private:
  enum class Kind { Tcp, Rtu, RtuOverTcp };
  ModbusSlave(Kind kind, SerialLine line, uint8_t unit);
  bool start();
  bool startSocat();
  void stopSocat();
  bool openRtu();
  void serveTcp(std::stop_token stop);
  void serveRtu(std::stop_token stop);
  enum class Outcome { Answered, Silent, Drop };
  Outcome handle(const uint8_t* query, int length);
  bool coversUndefined(const uint8_t* pdu) const;
  void changeAfterRead(const uint8_t* pdu);
  void count(uint8_t function);
  void record(const uint8_t* pdu);

  Kind kind_;
  SerialLine line_;
  uint8_t unit_;
  TempDir dir_;
  Process socat_;
  int port_ = 0;
  std::string device_;       // client's end of the pty pair
  std::string slaveDevice_;  // libmodbus's end
  int holdFd_ = -1;          // keeps the client's end open so socat survives client reconnects
  int listenFd_ = -1;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  mutable std::mutex mu_;  // guards map_
  std::atomic<bool> answering_{true};
  std::atomic<int> exception_{0};
  std::atomic<int> undefinedHolding_{-1};
  std::atomic<bool> changeOnRead_{false};
  std::atomic<int> delayMs_{0};
  std::atomic<bool> dropOnRequest_{false};
  std::atomic<bool> dropNow_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> writes_{0};
  std::vector<Write> written_;  // guarded by mu_
  std::jthread thread_;
};

// A TCP listener on 127.0.0.1 that cuts the byte stream into requests (MBAP or RTU framing)
// and hands each to the test's handler.
class ScriptedSlave {
 public:
  enum class Framing { Tcp, Rtu };
  struct Reply {
    std::vector<uint8_t> bytes;  // sent as they are; empty sends nothing
    bool close = false;          // close the connection after sending
  };
  using Handler = std::function<Reply(const std::vector<uint8_t>& request)>;

  static std::unique_ptr<ScriptedSlave> Start(Framing framing, Handler handler);
  ~ScriptedSlave();
  int Port() const { return port_; }
  std::string URL() const;  // "tcp://..." or "rtuovertcp://..."
  int Requests() const { return requests_; }

 private:
  ScriptedSlave(Framing framing, Handler handler) : framing_(framing), handler_(std::move(handler)) {}
  void serve(std::stop_token stop);
  size_t frameLength(const std::vector<uint8_t>& buf) const;  // 0 while incomplete

  Framing framing_;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

}  // namespace velmora::testing
