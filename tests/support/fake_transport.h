// Test support: a Modbus slave that lives in memory behind a modbus::Transport, for fast and
// deterministic tests of code that owns a modbus::Client (the gateway runner). The test keeps
// the FakeSlave; every transport it hands out talks to the same register model, script and
// request record, so the test can script and inspect while another thread runs the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/client.h"
#include "modbus/transport.h"

namespace velmora::testing {

// What the slave does with one request.
struct Behaviour {
  enum class Kind {
    Answer,     // answer from the model at once (writes are applied)
    Silence,    // read the request and say nothing: the client times out
    Late,       // answer only after the client gave up: the answer's bytes become readable at the
                // first Read or Write after a Read that returned at its deadline
    Delay,      // answer after `delay` of real time (longer than the time-out is a late answer
                // that arrives on the clock rather than on the next read)
    Garbage,    // answer with `bytes` (a fixed non-frame pattern when empty)
    Exception,  // exception answer with `code`
    Drop,       // the connection breaks: the next Read fails with "connection reset by peer" and
                // the transport stays closed until it is opened again
  };
  Kind kind = Kind::Answer;
  std::chrono::milliseconds delay{0};
  uint8_t code = 0;
  std::vector<uint8_t> bytes;

  static Behaviour Answer() { return make(Kind::Answer); }
  static Behaviour Silence() { return make(Kind::Silence); }
  static Behaviour Late() { return make(Kind::Late); }
  static Behaviour Delay(std::chrono::milliseconds d) { return make(Kind::Delay, d); }
  static Behaviour Garbage(std::vector<uint8_t> b = {}) { return make(Kind::Garbage, {}, 0, std::move(b)); }
  static Behaviour Exception(uint8_t c) { return make(Kind::Exception, {}, c); }
  static Behaviour Drop() { return make(Kind::Drop); }

 private:
  static Behaviour make(Kind k, std::chrono::milliseconds d = {}, uint8_t c = 0, std::vector<uint8_t> b = {}) {
    Behaviour out;
    out.kind = k;
    out.delay = d;
    out.code = c;
    out.bytes = std::move(b);
    return out;
  }
};

// One request as the slave received it. Reads: quantity asked, no values. 0x05: quantity 1,
// values {1} or {0}. 0x06: quantity 1, the value. 0x10: quantity and the values. A frame the
// slave could not parse is recorded with function 0.
struct FakeRequest {
  uint8_t unit = 0;
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t quantity = 0;
  std::vector<uint16_t> values;
  modbus::Clock::time_point time;
};

class FakeSlave {
 public:
  enum class Framing { Rtu, Tcp };  // RTU frames with CRC (serial line, RTU over TCP), or MBAP

  explicit FakeSlave(Framing framing);
  ~FakeSlave();
  FakeSlave(const FakeSlave&) = delete;
  FakeSlave& operator=(const FakeSlave&) = delete;

  // A transport bound to this slave. Several may exist; the one opened last holds the
  // connection (opening another one ends the previous connection, as a reconnect does).
  // Transports stay usable after the FakeSlave is gone.
  std::unique_ptr<modbus::Transport> NewTransport();
  // A client over NewTransport() with the framer that matches the framing. Not opened.
  std::unique_ptr<modbus::Client> NewClient(const modbus::ClientConfig& config);

  // The register model, per unit id; what was never set reads as 0 / off.
  void SetHolding(uint8_t unit, uint16_t address, uint16_t value);
  void SetInput(uint8_t unit, uint16_t address, uint16_t value);
  void SetCoil(uint8_t unit, uint16_t address, bool on);
  void SetDiscrete(uint8_t unit, uint16_t address, bool on);
  uint16_t Holding(uint8_t unit, uint16_t address) const;
  uint16_t Input(uint8_t unit, uint16_t address) const;
  bool Coil(uint8_t unit, uint16_t address) const;
  bool Discrete(uint8_t unit, uint16_t address) const;

  // Behaviour of the next requests, first in first out, one entry per request (any unit).
  // With the queue empty, the unit's default applies, else the slave's default (Answer).
  void Script(const Behaviour& behaviour, int times = 1);
  void SetDefault(const Behaviour& behaviour);
  void SetUnitDefault(uint8_t unit, const Behaviour& behaviour);
  void ClearUnitDefault(uint8_t unit);
  size_t ScriptLeft() const;

  // The next n Open() calls fail with this text.
  void FailOpens(int n, std::string text = "dial tcp 127.0.0.1:502: connection refused");

  std::vector<FakeRequest> Requests() const;
  // Waits (at most `limit`) until at least n requests were received; true when they were.
  bool WaitRequests(size_t n, std::chrono::milliseconds limit) const;
  int Opens() const;   // successful Open() calls
  int Closes() const;  // connections ended by Close() or by destroying the transport (a Drop
                       // is the peer's doing and is not counted)
  bool IsOpen() const;

  struct State;  // shared with the transports; defined in the .cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
