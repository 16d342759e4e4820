// Command writes: a queued command is checked (still this runner's parameter, not too old, its
// sender still waiting), its payload becomes one of four Modbus writes (coil, fixed on/off word,
// masked read-modify-write, encoded words), and the write is recorded in the traffic log and the
// service log. Nothing is read back; the next scheduled read shows the new state. The outcome
// goes back to a sender that waits for it.
#include "codec/encode.h"
#include "core/json.h"
#include "core/text.h"
#include "poller/runner.h"

namespace velmora::poller {
namespace {

std::string hex(unsigned v) { return "0x" + core::Hex4(v); }

bool holding16(const Parameter& p) {
  return p.RegType == RegKind::Holding && (p.DataType == DataKind::Int16 || p.DataType == DataKind::Uint16);
}

std::string who(const Device& dev, const Parameter& par) { return dev.Name + "/" + par.PKey; }

// A failed bus request seen by the sender of the command.
Error outcomeOf(const Error& bus) {
  if (bus.kind != ErrorKind::Failed) return bus;
  bool silent = bus.text.find("timed out") != std::string::npos;
  return Error{bus.text, silent ? ErrorKind::TimedOut : ErrorKind::DeviceError};
}

}  // namespace

bool writableRegister(const Parameter& p) { return p.RegType != RegKind::Input && p.RegType != RegKind::Discrete; }

Status gwRunner::runCommand(modbus::Client& client, writeCmd cmd) {
  const Target* t = find(cmd.paramID);
  if (t == nullptr) {
    host_.commandEnded(gw_.ID, 0, diag::CommandEnd::Refused);
    refuse(cmd, nullptr, Error{kErrParamChanged, ErrorKind::Unavailable});
    return {};
  }
  const auto waited = Clock::now() - cmd.queuedAt;
  if (waited > options_.commandTTL) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    ModbusEntry entry = newEntry(*t->dev, *t->par, "write", 1);
    entry.Err = kErrExpired;
    host_.appendTraffic(std::move(entry));
    log(who(*t->dev, *t->par) + ": команда устарела (ждала " + std::to_string(ms) + " мс) — не записана");
    host_.commandEnded(gw_.ID, t->dev->ID, diag::CommandEnd::Expired);
    if (cmd.ticket) cmd.ticket->finish(Fail(kErrExpired, ErrorKind::TimedOut));
    return {};
  }
  if (cmd.ticket && !cmd.ticket->claim()) {  // its sender gave up: never written late
    host_.commandEnded(gw_.ID, t->dev->ID, diag::CommandEnd::Expired);
    return {};
  }
  Status outcome = doWrite(client, *t, cmd.payload);
  // Counted before the sender hears the outcome, so what it reads next already holds it.
  host_.commandEnded(gw_.ID, t->dev->ID,
                     outcome                                      ? diag::CommandEnd::Written
                     : outcome.error().kind == ErrorKind::Rejected ? diag::CommandEnd::Refused
                                                                   : diag::CommandEnd::Failed);
  if (cmd.ticket) cmd.ticket->finish(outcome ? outcome : std::unexpected(outcomeOf(outcome.error())));
  if (!outcome && outcome.error().kind == ErrorKind::Failed && !isDeviceLevelErr(outcome.error())) return outcome;
  return {};
}

// A sender that waits hears the reason in its answer; a command from the broker has no one to
// tell, so the log says it.
void gwRunner::refuse(const writeCmd& cmd, const Target* target, const Error& why) {
  if (cmd.ticket) {
    cmd.ticket->finish(std::unexpected(why));
    return;
  }
  std::string name = target ? who(*target->dev, *target->par) : "параметра " + std::to_string(cmd.paramID);
  log("команда для " + name + " отклонена: " + why.text);
}

void gwRunner::failQueued(const char* why) {
  for (const writeCmd& cmd : takeQueued()) {
    const Target* t = find(cmd.paramID);
    host_.commandEnded(gw_.ID, t ? t->dev->ID : 0, diag::CommandEnd::Dropped);
    refuse(cmd, t, Error{why, ErrorKind::Unavailable});
  }
}

Status gwRunner::doWrite(modbus::Client& client, const Target& t, const std::string& payload) {
  const Device& dev = *t.dev;
  const Parameter& par = *t.par;
  if (!writableRegister(par)) {
    log(who(dev, par) + ": " + kErrNotWritable + " (" + Name(par.RegType) + ")");
    return Fail(kErrNotWritable, ErrorKind::Rejected);
  }
  client.SetUnitID(static_cast<uint8_t>(dev.SlaveID & 0xFF));
  ModbusEntry entry = newEntry(dev, par, "write", 1);
  const auto start = std::chrono::steady_clock::now();
  const auto address = static_cast<uint16_t>(par.Address);

  Status sent;
  std::string done;
  if (par.RegType == RegKind::Coil) {
    bool on = codec::CoilPayloadOn(payload);
    entry.Values = {on ? 1 : 0};
    sent = client.WriteSingleCoil(address, on);
    done = who(dev, par) + " := " + (on ? "true" : "false");
  } else {
    Result<double> value = codec::ParseRegisterPayload(payload);
    if (!value) {
      log(who(dev, par) + ": не распознан payload " + core::Quote(payload));
      return Fail(value.error().text, ErrorKind::Rejected);
    }
    if (holding16(par) && (par.WriteOn != 0 || par.WriteOff != 0)) {
      uint16_t word = codec::FixedOnOffWord(par, *value);
      entry.Values = {word};
      sent = client.WriteSingleRegister(address, word);
      done = who(dev, par) + " := " + (*value != 0 ? "ON" : "OFF") + " (cmd " + hex(word) + " → рег " + hex(address) + ")";
    } else if (holding16(par) && par.BitMask != 0) {
      return doWriteMasked(client, t, *value, entry, start);
    } else {
      Result<std::vector<uint16_t>> words = codec::encodeWrite(par, *value);
      if (!words) {
        log(who(dev, par) + ": " + words.error().text);
        return Fail(words.error().text, ErrorKind::Rejected);
      }
      entry.Quantity = static_cast<int>(words->size());
      entry.Values.assign(words->begin(), words->end());
      sent = words->size() == 1 ? client.WriteSingleRegister(address, words->front())
                                : client.WriteMultipleRegisters(address, *words);
      done = who(dev, par) + " := " + core::PlainNumber(*value) + " (рег " + std::to_string(par.Address) + ")";
    }
  }
  entry.DurMs = core::ElapsedMs(start);
  if (!sent) return writeFailed(t, entry, sent.error());
  entry.OK = true;
  host_.appendTraffic(std::move(entry));
  log(done);
  return {};
}

Status gwRunner::doWriteMasked(modbus::Client& client, const Target& t, double value, ModbusEntry& entry,
                               std::chrono::steady_clock::time_point start) {
  const Parameter& par = *t.par;
  const auto address = static_cast<uint16_t>(par.Address);
  // Whether the value fits the field does not depend on the word: refuse before any request.
  if (Result<uint16_t> fits = codec::MergeMaskedField(par, value, 0); !fits) {
    log(who(*t.dev, par) + ": " + fits.error().text);
    return Fail(fits.error().text, ErrorKind::Rejected);
  }
  ModbusEntry read = newEntry(*t.dev, par, "read", 1);
  read.ParamName = par.Name + " (read-modify-write)";
  const auto readStart = std::chrono::steady_clock::now();
  Result<std::vector<uint16_t>> current = client.ReadHoldingRegisters(address, 1);
  read.DurMs = core::ElapsedMs(readStart);
  if (current && current->empty()) current = std::unexpected(Error{"short frame"});
  if (!current) {
    read.Err = current.error().text;
    host_.appendTraffic(std::move(read));
    markFailed(t.dev->ID, par.ID, "RMW read: " + current.error().text);
    return std::unexpected(current.error());
  }
  const uint16_t before = current->front();
  read.OK = true;
  read.Values = {before};
  host_.appendTraffic(std::move(read));

  const uint16_t after = *codec::MergeMaskedField(par, value, before);
  entry.Quantity = 1;
  entry.Values = {after};
  Status sent = client.WriteSingleRegister(address, after);
  entry.DurMs = core::ElapsedMs(start);
  if (!sent) return writeFailed(t, entry, sent.error());
  entry.OK = true;
  host_.appendTraffic(std::move(entry));
  log(who(*t.dev, par) + " := " + core::PlainNumber(value) + " (рег " + hex(address) + " mask=" + hex(par.BitMask) +
      ": " + hex(before) + " → " + hex(after) + ")");
  return {};
}

Status gwRunner::writeFailed(const Target& t, ModbusEntry& entry, const Error& error) {
  entry.OK = false;
  entry.Err = error.text;
  host_.appendTraffic(std::move(entry));
  markFailed(t.dev->ID, t.par->ID, "запись: " + error.text);
  return std::unexpected(error);
}

}  // namespace velmora::poller
