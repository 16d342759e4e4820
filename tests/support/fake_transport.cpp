/*
 * Simulates a Modbus slave in memory: FakeSlave owns a shared State holding per-unit register
 * tables, a queue of scripted behaviours and a record of requests, and every FakeTransport it
 * hands out locks that State's one mutex for each call. A client's Write passes one request frame
 * to State::handle, which unframes it, records it, picks a behaviour and puts the answer bytes
 * into rx, the late buffer or the timed list. Read then drains rx, moving due timed bytes in and
 * waiting on the condition variable until bytes arrive or the deadline passes. Only the transport
 * whose id matches the connection field may read or write, so opening a second transport cuts off
 * the first.
 */
#include "tests/support/fake_transport.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "modbus/errors.h"
#include "modbus/framer.h"
#include "modbus/rtu_framing.h"
#include "modbus/tcp_framing.h"

namespace velmora::testing {

using modbus::Clock;
using Bytes = std::vector<uint8_t>;

namespace {

// Neither a valid RTU frame (0x5A is no function code) nor an MBAP header (protocol id 0xC33C).
const Bytes kGarbage{0xA5, 0x5A, 0xC3, 0x3C, 0x99, 0x66, 0x0F};

// Big-endian word at `at`; the caller must make sure at+1 is in range. For example, {0x12, 0x34}
// gives 0x1234.
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// High byte first, the order Modbus puts words on the wire.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// One unit's register model; an address missing from a map reads as 0 or off.
struct Tables {
  std::map<uint16_t, uint16_t> holding, input;
  std::map<uint16_t, bool> coils, discrete;
};

// Reads through a member pointer to one of the four maps and returns a value-initialised default
// (0 or false) when the unit or the address was never set. Unlike units[unit] in the setters, it
// never creates entries.
template <class Map>
typename Map::mapped_type lookup(const std::map<uint8_t, Tables>& units, uint8_t unit, Map Tables::*table,
                                 uint16_t address) {
  auto u = units.find(unit);
  if (u == units.end()) return {};
  const Map& m = u->second.*table;
  auto it = m.find(address);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

// A request PDU read into its fields; malformed PDUs keep what could be read.
FakeRequest parseRequest(uint8_t unit, const Bytes& pdu) {
  // Fields that a too-short PDU cannot supply stay 0; for example, a one-byte PDU records only the
  // function.
  FakeRequest r;
  r.unit = unit;
  r.time = Clock::now();
  if (pdu.empty()) return r;
  r.function = pdu[0];
  // Every supported request has an address and a second word after the function byte, so a PDU
  // shorter than five bytes yields neither.
  if (pdu.size() < 5) return r;
  r.address = get16(pdu, 1);
  switch (r.function) {
    case 0x05:
      r.quantity = 1;
      // 0xFF00 is recorded as 1 and any other value, invalid ones included, as 0; answerPdu
      // rejects the invalid values separately.
      r.values = {uint16_t(get16(pdu, 3) == 0xFF00 ? 1 : 0)};
      break;
    case 0x06:
      r.quantity = 1;
      r.values = {get16(pdu, 3)};
      break;
    case 0x10:
      r.quantity = get16(pdu, 3);
      // The byte count at pdu[5] is skipped and values start at offset 6. An odd trailing byte is
      // ignored, so values may hold fewer entries than quantity.
      for (size_t at = 6; at + 1 < pdu.size(); at += 2) r.values.push_back(get16(pdu, at));
      break;
    default:
      // Reads (0x01 to 0x04) and unknown functions take the second word as the quantity.
      r.quantity = get16(pdu, 3);
  }
  return r;
}

// Sets the high bit of the function code; for example, function 0x03 with code 0x02 gives {0x83,
// 0x02}.
Bytes exceptionPdu(uint8_t function, uint8_t code) { return {static_cast<uint8_t>(function | 0x80), code}; }

// The answer PDU of a well-behaved slave; writes change the tables.
Bytes answerPdu(Tables& t, const FakeRequest& r, const Bytes& pdu) {
  const uint8_t fn = r.function;
  const bool bits = fn == 0x01 || fn == 0x02;
  const bool words = fn == 0x03 || fn == 0x04;
  // Checks run in the order function, length, quantity, address range, and the first failing check
  // decides the exception code.
  if (!bits && !words && fn != 0x05 && fn != 0x06 && fn != 0x10) return exceptionPdu(fn, 0x01);
  if (pdu.size() < 5) return exceptionPdu(fn, 0x03);
  // Quantity bounds: 2000 for bit reads, 125 for word reads, 123 for 0x10, and 1 for single
  // writes, whose quantity parseRequest fixed at 1.
  const uint16_t limit = bits ? 2000 : words ? 125 : fn == 0x10 ? 123 : 1;
  if (r.quantity == 0 || r.quantity > limit) return exceptionPdu(fn, 0x03);
  // Computed in 32 bits so the range may end exactly at 0x10000. For example, address 0xFFF0 with
  // quantity 0x20 ends at 0x10010 and gets exception 0x02.
  if (uint32_t(r.address) + r.quantity > 0x10000) return exceptionPdu(fn, 0x02);
  Bytes out{fn};
  if (bits) {
    auto& table = fn == 0x01 ? t.coils : t.discrete;
    // Eight bits per byte, with the lowest address in bit 0. For example, quantity 10 gives two
    // bytes, and address+9 lands in bit 1 of the second byte.
    Bytes packed((r.quantity + 7) / 8, 0);
    for (uint16_t i = 0; i < r.quantity; ++i) {
      auto it = table.find(static_cast<uint16_t>(r.address + i));
      if (it != table.end() && it->second) packed[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    out.push_back(static_cast<uint8_t>(packed.size()));
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
  }
  if (words) {
    auto& table = fn == 0x03 ? t.holding : t.input;
    // The byte count fits in one byte because quantity is at most 125, so at most 250.
    out.push_back(static_cast<uint8_t>(r.quantity * 2));
    for (uint16_t i = 0; i < r.quantity; ++i) {
      auto it = table.find(static_cast<uint16_t>(r.address + i));
      put16(out, it == table.end() ? 0 : it->second);
    }
    return out;
  }
  if (fn == 0x05) {
    const uint16_t v = get16(pdu, 3);
    // Only 0xFF00 and 0x0000 are accepted; any other value gets exception 0x03 and leaves the
    // table unchanged.
    if (v != 0xFF00 && v != 0x0000) return exceptionPdu(fn, 0x03);
    t.coils[r.address] = v == 0xFF00;
  } else if (fn == 0x06) {
    t.holding[r.address] = r.values[0];
  } else {
    // The byte count must be twice the quantity and every value must have been parsed, else
    // nothing is written.
    if (pdu.size() < 6 || pdu[5] != r.quantity * 2 || r.values.size() != r.quantity) return exceptionPdu(fn, 0x03);
    for (uint16_t i = 0; i < r.quantity; ++i) t.holding[static_cast<uint16_t>(r.address + i)] = r.values[i];
  }
  return Bytes(pdu.begin(), pdu.begin() + 5);  // the echo: function, address, value or quantity
}

}  // namespace

// Shared through shared_ptr by FakeSlave and all its transports, so it lives as long as any of
// them; every field is touched only under mu.
struct FakeSlave::State {
  explicit State(Framing f) : framing(f) {}

  const Framing framing;
  // Mutable so the const accessors can lock. cv wakes waiting Reads and WaitRequests each time a
  // request is recorded.
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  std::map<uint8_t, Tables> units;
  std::deque<Behaviour> script;
  Behaviour fallback;
  std::map<uint8_t, Behaviour> unitDefaults;
  int failOpens = 0;
  std::string failText;
  std::vector<FakeRequest> requests;
  int opens = 0;
  int closes = 0;

  // The one connection: who holds it and the bytes on their way to the client.
  uint64_t connection = 0;  // id of the transport that opened it last; 0 before the first open
  // Ids start at 1, so a connection value of 0 matches no transport.
  uint64_t nextID = 0;
  bool open = false;
  bool dropped = false;  // a Drop happened: the next Read or Write fails
  std::deque<uint8_t> rx;  // readable now
  struct Timed {
    Clock::time_point at;
    Bytes bytes;
  };
  std::vector<Timed> timed;  // Delay answers, in order of arrival time
  Bytes late;                // Late answers, held back until the client has given up
  bool lateArmed = false;

  // Runs on each Open, Close and broken connection, so bytes meant for one connection never reach
  // the next.
  void resetStream() {
    dropped = false;
    rx.clear();
    timed.clear();
    late.clear();
    lateArmed = false;
  }

  // timed is sorted by time, so the loop stops at the first entry not yet due. For example, with
  // entries due at t+10ms and t+50ms, a call at t+20ms moves only the first.
  void moveDue(Clock::time_point now) {
    while (!timed.empty() && timed.front().at <= now) {
      rx.insert(rx.end(), timed.front().bytes.begin(), timed.front().bytes.end());
      timed.erase(timed.begin());
    }
  }

  // Late bytes move only after a Read has reached its deadline and armed them; until then they
  // stay held.
  void releaseLate() {
    if (!lateArmed) return;
    rx.insert(rx.end(), late.begin(), late.end());
    late.clear();
    lateArmed = false;
  }

  // A script entry wins regardless of unit; only with the queue empty does the unit default, then
  // the fallback, apply.
  Behaviour next(uint8_t unit) {
    if (!script.empty()) {
      Behaviour b = std::move(script.front());
      script.pop_front();
      return b;
    }
    auto it = unitDefaults.find(unit);
    return it == unitDefaults.end() ? fallback : it->second;
  }

  // transaction only matters for MBAP framing; RTU frames carry no transaction id.
  Bytes frame(uint8_t unit, uint16_t transaction, const Bytes& pdu) const {
    return framing == Framing::Rtu ? modbus::RtuFrame(unit, pdu) : modbus::TcpFrame(transaction, unit, pdu);
  }

  // One request frame as the client wrote it.
  void handle(std::span<const uint8_t> bytes) {
    // A frame too short to parse keeps unit 0, transaction 0 and ok false.
    uint8_t unit = 0;
    uint16_t transaction = 0;
    Bytes pdu;
    bool ok = false;
    if (framing == Framing::Rtu) {
      if (bytes.size() >= 4) {
        // The CRC is in the last two bytes, low byte first, and covers everything before it.
        auto crc = static_cast<uint16_t>(bytes[bytes.size() - 2] | bytes[bytes.size() - 1] << 8);
        ok = crc == modbus::Crc16(bytes.first(bytes.size() - 2));
        unit = bytes[0];
        pdu.assign(bytes.begin() + 1, bytes.end() - 2);
      }
    } else if (bytes.size() > modbus::kMbapBytes) {
      transaction = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
      // The protocol id must be 0, and the length field (unit byte plus PDU) plus the six bytes
      // before it must equal the frame size. For example, a read of two registers has a 5-byte
      // PDU, length 6 and 12 bytes in all.
      ok = bytes[2] == 0 && bytes[3] == 0 && size_t(bytes[4] << 8 | bytes[5]) + 6 == bytes.size();
      unit = bytes[6];
      pdu.assign(bytes.begin() + modbus::kMbapBytes, bytes.end());
    }
    // An unreadable frame is still recorded, with function 0, so tests can count it; the notify
    // wakes WaitRequests.
    FakeRequest request = ok ? parseRequest(unit, pdu) : FakeRequest{unit, 0, 0, 0, {}, Clock::now()};
    requests.push_back(request);
    cv.notify_all();
    if (!ok) return;  // a slave ignores what it cannot read

    // A behaviour is consumed only for readable frames, so a bad frame never uses up a script
    // entry.
    const Behaviour b = next(unit);
    switch (b.kind) {
      case Behaviour::Kind::Silence:
        return;
      case Behaviour::Kind::Drop:
        dropped = true;
        return;
      case Behaviour::Kind::Garbage: {
        const Bytes& g = b.bytes.empty() ? kGarbage : b.bytes;
        rx.insert(rx.end(), g.begin(), g.end());
        return;
      }
      case Behaviour::Kind::Exception: {
        Bytes answer = frame(unit, transaction, exceptionPdu(request.function, b.code));
        rx.insert(rx.end(), answer.begin(), answer.end());
        return;
      }
      case Behaviour::Kind::Answer:
      case Behaviour::Kind::Late:
      case Behaviour::Kind::Delay:
        break;
    }
    // units[unit] creates empty tables for a unit never set, so any unit id gets an answer built
    // from zeros.
    Bytes answer = frame(unit, transaction, answerPdu(units[unit], request, pdu));
    if (b.kind == Behaviour::Kind::Answer) {
      rx.insert(rx.end(), answer.begin(), answer.end());
    } else if (b.kind == Behaviour::Kind::Late) {
      late.insert(late.end(), answer.begin(), answer.end());
      // The bytes wait disarmed until a Read reaches its deadline; the releaseLate before handle
      // has already moved any armed bytes into rx.
      lateArmed = false;
    } else {
      // upper_bound places the entry after those due at the same or an earlier time, so answers
      // due together keep their arrival order.
      Timed t{Clock::now() + b.delay, std::move(answer)};
      auto at = std::upper_bound(timed.begin(), timed.end(), t.at,
                                 [](Clock::time_point v, const Timed& e) { return v < e.at; });
      timed.insert(at, std::move(t));
    }
  }
};

namespace {

// id_ names the connection this transport opened. After another transport opens, connection no
// longer matches, and this one reports closed and fails with NotOpen.
class FakeTransport : public modbus::Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeSlave::State> state) : s_(std::move(state)) {}
  ~FakeTransport() override { Close(); }

  Status Open() override {
    std::lock_guard lock(s_->mu);
    if (s_->failOpens > 0) {
      --s_->failOpens;
      // A failed open assigns no id and leaves the current connection and its bytes untouched.
      return Fail(s_->failText);
    }
    id_ = ++s_->nextID;
    // Taking over connection ends the previous holder's connection, and resetStream discards its
    // pending bytes.
    s_->connection = id_;
    s_->open = true;
    s_->resetStream();
    ++s_->opens;
    return {};
  }

  void Close() override {
    std::lock_guard lock(s_->mu);
    // Only the current holder changes the shared state and counts a close; a superseded transport
    // just forgets its id. The destructor calls Close, so destroying a holder counts too.
    if (holds()) {
      s_->open = false;
      s_->resetStream();
      ++s_->closes;
    }
    id_ = 0;
  }

  bool IsOpen() const override {
    std::lock_guard lock(s_->mu);
    return holds();
  }

  Status Write(std::span<const uint8_t> bytes, Clock::time_point) override {
    std::lock_guard lock(s_->mu);
    if (!holds()) return std::unexpected(modbus::FaultError(modbus::Fault::NotOpen));
    // After a Drop, the first call fails with ConnectionReset and marks the connection closed, so
    // later calls fail with NotOpen until Open.
    if (s_->dropped) return std::unexpected(breakConnection());
    // A late answer is on the line before the next request goes out.
    s_->releaseLate();
    // The whole span is treated as exactly one request frame.
    s_->handle(bytes);
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline) override {
    std::unique_lock lock(s_->mu);
    // Each wake-up re-checks ownership, drop and readable bytes, because cv fires on any recorded
    // request and wait_until also returns at a timed answer's due time.
    for (;;) {
      if (!holds()) return std::unexpected(modbus::FaultError(modbus::Fault::NotOpen));
      if (s_->dropped) return std::unexpected(breakConnection());
      s_->releaseLate();
      const auto now = Clock::now();
      s_->moveDue(now);
      if (!s_->rx.empty() && !buf.empty()) {
        // Copies at most buf.size() bytes and leaves the rest in rx for the next Read.
        const size_t n = std::min(buf.size(), s_->rx.size());
        std::copy_n(s_->rx.begin(), n, buf.begin());
        s_->rx.erase(s_->rx.begin(), s_->rx.begin() + static_cast<long>(n));
        return n;
      }
      // At the deadline, Read returns 0 bytes rather than an error.
      if (now >= deadline) {
        // The client gave up: whatever was held back as late may now arrive.
        if (!s_->late.empty()) s_->lateArmed = true;
        return 0;
      }
      auto until = deadline;
      // Wakes early at the next timed answer's due time, since Delay bytes arrive without any
      // notify.
      if (!s_->timed.empty()) until = std::min(until, s_->timed.front().at);
      s_->cv.wait_until(lock, until);
    }
  }

  void Flush() override {
    std::lock_guard lock(s_->mu);
    if (!holds()) return;
    s_->moveDue(Clock::now());
    // Discards everything readable now, including timed answers already due; timed answers not yet
    // due and held late bytes survive.
    s_->rx.clear();
  }

 private:
  // All three must hold: this transport opened, it is still the latest opener, and the connection
  // was neither closed nor broken.
  bool holds() const { return id_ != 0 && s_->connection == id_ && s_->open; }

  // The broken connection is not counted in closes.
  Error breakConnection() {
    s_->open = false;
    s_->resetStream();
    return modbus::FaultError(modbus::Fault::ConnectionReset);
  }

  std::shared_ptr<FakeSlave::State> s_;
  uint64_t id_ = 0;
};

}  // namespace

FakeSlave::FakeSlave(Framing framing) : state_(std::make_shared<State>(framing)) {}

FakeSlave::~FakeSlave() = default;

// Each transport holds its own reference to state_, so it keeps working after the FakeSlave is
// destroyed.
std::unique_ptr<modbus::Transport> FakeSlave::NewTransport() { return std::make_unique<FakeTransport>(state_); }

std::unique_ptr<modbus::Client> FakeSlave::NewClient(const modbus::ClientConfig& config) {
  auto framer = state_->framing == Framing::Rtu ? modbus::NewRtuFramer() : modbus::NewTcpFramer();
  return std::make_unique<modbus::Client>(NewTransport(), std::move(framer), config);
}

// The setters create a unit's tables on first use.
void FakeSlave::SetHolding(uint8_t unit, uint16_t address, uint16_t value) {
  std::lock_guard lock(state_->mu);
  state_->units[unit].holding[address] = value;
}

void FakeSlave::SetInput(uint8_t unit, uint16_t address, uint16_t value) {
  std::lock_guard lock(state_->mu);
  state_->units[unit].input[address] = value;
}

void FakeSlave::SetCoil(uint8_t unit, uint16_t address, bool on) {
  std::lock_guard lock(state_->mu);
  state_->units[unit].coils[address] = on;
}

void FakeSlave::SetDiscrete(uint8_t unit, uint16_t address, bool on) {
  std::lock_guard lock(state_->mu);
  state_->units[unit].discrete[address] = on;
}

uint16_t FakeSlave::Holding(uint8_t unit, uint16_t address) const {
  std::lock_guard lock(state_->mu);
  return lookup(state_->units, unit, &Tables::holding, address);
}

uint16_t FakeSlave::Input(uint8_t unit, uint16_t address) const {
  std::lock_guard lock(state_->mu);
  return lookup(state_->units, unit, &Tables::input, address);
}

bool FakeSlave::Coil(uint8_t unit, uint16_t address) const {
  std::lock_guard lock(state_->mu);
  return lookup(state_->units, unit, &Tables::coils, address);
}

bool FakeSlave::Discrete(uint8_t unit, uint16_t address) const {
  std::lock_guard lock(state_->mu);
  return lookup(state_->units, unit, &Tables::discrete, address);
}

void FakeSlave::Script(const Behaviour& behaviour, int times) {
  std::lock_guard lock(state_->mu);
  // A count of zero or less queues nothing.
  for (int i = 0; i < times; ++i) state_->script.push_back(behaviour);
}

void FakeSlave::SetDefault(const Behaviour& behaviour) {
  std::lock_guard lock(state_->mu);
  state_->fallback = behaviour;
}

void FakeSlave::SetUnitDefault(uint8_t unit, const Behaviour& behaviour) {
  std::lock_guard lock(state_->mu);
  state_->unitDefaults[unit] = behaviour;
}

void FakeSlave::ClearUnitDefault(uint8_t unit) {
  std::lock_guard lock(state_->mu);
  state_->unitDefaults.erase(unit);
}

size_t FakeSlave::ScriptLeft() const {
  std::lock_guard lock(state_->mu);
  return state_->script.size();
}

void FakeSlave::FailOpens(int n, std::string text) {
  std::lock_guard lock(state_->mu);
  // Replaces any remaining count rather than adding to it.
  state_->failOpens = n;
  state_->failText = std::move(text);
}

std::vector<FakeRequest> FakeSlave::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool FakeSlave::WaitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The predicate form re-checks after spurious wake-ups and returns whether the count was reached
  // within the limit.
  return state_->cv.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

int FakeSlave::Opens() const {
  std::lock_guard lock(state_->mu);
  return state_->opens;
}

int FakeSlave::Closes() const {
  std::lock_guard lock(state_->mu);
  return state_->closes;
}

bool FakeSlave::IsOpen() const {
  std::lock_guard lock(state_->mu);
  // Reports whether any transport currently holds an open connection, not which one.
  return state_->open;
}

}  // namespace velmora::testing
