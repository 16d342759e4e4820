// Command writes: the payload of a queued command becomes one of four Modbus writes (coil,
// fixed on/off word, masked read-modify-write, encoded words), recorded in the traffic log and
// the service log. Nothing is read back; the next scheduled read shows the new state.
#include <cstdio>

#include "codec/encode.h"
#include "core/json.h"
#include "poller/poller.h"
#include "poller/runner.h"

namespace velmora::poller {
namespace {

std::string hex4(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// The payload as it arrived, in double quotes with quotes, backslashes and control bytes
// escaped, so a log line stays one line whatever was sent.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool holding16(const Parameter& p) {
  return p.RegType == "holding" && (p.DataType == "int16" || p.DataType == "uint16");
}

}  // namespace

Status gwRunner::doWrite(modbus::Client& client, const writeCmd& cmd) {
  const Device& dev = cmd.dev;
  const Parameter& par = cmd.par;
  client.SetUnitID(static_cast<uint8_t>(dev.SlaveID & 0xFF));
  ModbusEntry entry = newEntry(dev, par, "write", 1);
  const auto start = std::chrono::steady_clock::now();
  const auto address = static_cast<uint16_t>(par.Address);
  const std::string who = dev.Name + "/" + par.PKey;

  Status sent;
  std::string done;
  if (par.RegType == "coil") {
    bool on = codec::CoilPayloadOn(cmd.payload);
    entry.Values = {on ? 1 : 0};
    sent = client.WriteSingleCoil(address, on);
    done = who + " := " + (on ? "true" : "false");
  } else {
    Result<double> value = codec::ParseRegisterPayload(cmd.payload);
    if (!value) {
      log(who + ": не распознан payload " + quoted(cmd.payload));
      return {};
    }
    if (holding16(par) && (par.WriteOn != 0 || par.WriteOff != 0)) {
      uint16_t word = codec::FixedOnOffWord(par, *value);
      entry.Values = {word};
      sent = client.WriteSingleRegister(address, word);
      done = who + " := " + (*value != 0 ? "ON" : "OFF") + " (cmd " + hex4(word) + " → рег " +
             hex4(static_cast<uint16_t>(par.Address)) + ")";
    } else if (holding16(par) && par.BitMask != 0) {
      Status st = doWriteMasked(client, cmd, *value, entry, start);
      if (!st && !isDeviceLevelErr(st.error())) return st;
      return {};
    } else {
      Result<std::vector<uint16_t>> words = codec::encodeWrite(par, *value);
      if (!words) {
        log(who + ": " + words.error().text);
        return {};
      }
      entry.Quantity = static_cast<int>(words->size());
      entry.Values.assign(words->begin(), words->end());
      sent = words->size() == 1 ? client.WriteSingleRegister(address, words->front())
                                : client.WriteMultipleRegisters(address, *words);
      done = who + " := " + core::PlainNumber(*value) + " (рег " + std::to_string(par.Address) + ")";
    }
  }
  entry.DurMs = elapsedMs(start);
  if (!sent) return writeFailed(cmd, entry, sent.error());
  entry.OK = true;
  mgr_.MbLog.Append(std::move(entry));
  log(done);
  return {};
}

Status gwRunner::doWriteMasked(modbus::Client& client, const writeCmd& cmd, double value, ModbusEntry& entry,
                               std::chrono::steady_clock::time_point start) {
  const Parameter& par = cmd.par;
  const auto address = static_cast<uint16_t>(par.Address);
  ModbusEntry read = newEntry(cmd.dev, par, "read", 1);
  read.ParamName = par.Name + " (read-modify-write)";
  const auto readStart = std::chrono::steady_clock::now();
  Result<std::vector<uint16_t>> current = client.ReadHoldingRegisters(address, 1);
  read.DurMs = elapsedMs(readStart);
  if (current && current->empty()) current = std::unexpected(Error{"short frame"});
  if (!current) {
    read.OK = false;
    read.Err = current.error().text;
    mgr_.MbLog.Append(std::move(read));
    mgr_.setParamErr(cmd.dev.ID, par.ID, "RMW read: " + current.error().text);
    return std::unexpected(current.error());
  }
  const uint16_t before = current->front();
  read.OK = true;
  read.Values = {before};
  mgr_.MbLog.Append(std::move(read));

  Result<uint16_t> merged = codec::MergeMaskedField(par, value, before);
  if (!merged) {
    log(cmd.dev.Name + "/" + par.PKey + ": " + merged.error().text);
    return {};
  }
  const uint16_t after = *merged;
  entry.Quantity = 1;
  entry.Values = {after};
  Status sent = client.WriteSingleRegister(address, after);
  entry.DurMs = elapsedMs(start);
  if (!sent) {
    writeFailed(cmd, entry, sent.error());
    return sent;
  }
  entry.OK = true;
  mgr_.MbLog.Append(std::move(entry));
  log(cmd.dev.Name + "/" + par.PKey + " := " + core::PlainNumber(value) + " (рег " + hex4(address) +
      " mask=" + hex4(par.BitMask) + ": " + hex4(before) + " → " + hex4(after) + ")");
  return {};
}

Status gwRunner::writeFailed(const writeCmd& cmd, ModbusEntry& entry, const Error& error) {
  entry.OK = false;
  entry.Err = error.text;
  mgr_.MbLog.Append(std::move(entry));
  mgr_.setParamErr(cmd.dev.ID, cmd.par.ID, "запись: " + error.text);
  if (isDeviceLevelErr(error)) return {};
  return std::unexpected(error);
}

}  // namespace velmora::poller
