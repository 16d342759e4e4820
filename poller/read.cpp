// Parameter reads: one Modbus read per due parameter, or one per batch of neighbouring due
// parameters, its traffic entry, decoding of each parameter's slice, the live status and
// publication of the payload when it changed.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "codec/decode.h"
#include "core/text.h"
#include "poller/batch.h"
#include "poller/runner.h"

namespace velmora::poller {
namespace {

// Substrings that isDeviceLevelErr looks for in the lower-cased error text. A match makes
// readBatch treat the failure as the device's own: a merged read falls back to single reads, and a
// single read is marked failed but still returns true instead of an error.
constexpr std::array<std::string_view, 16> kDeviceLevelMarkers = {
    "timed out",      "timeout", "illegal",   "device busy", "device failure", "acknowledge",
    "parity",         "gateway", "bad crc",   "short frame", "protocol error", "unit id",
    "exception",      "not enough", "too many",
    "unexpected parameters",  // refused before sending: the parameter's own settings
};

// Maps an MQTT boolean style name to its two payloads.
struct BoolStyle {
  std::string_view name, on, off;
};
// Names are matched exactly, case included, so "TrueFalse" and "truefalse" are two distinct
// styles.
constexpr std::array<BoolStyle, 5> kBoolStyles = {{
    {"onoff", "on", "off"},
    {"yesno", "yes", "no"},
    {"TrueFalse", "True", "False"},
    {"truefalse", "true", "false"},
    {"enabledisable", "enable", "disable"},
}};

// Any style missing from kBoolStyles, the empty one included, gives "1" or "0".
std::string styled(const std::string& style, bool on) {
  for (const BoolStyle& s : kBoolStyles) {
    if (s.name == style) return std::string(on ? s.on : s.off);
  }
  return on ? "1" : "0";
}

// Keeps a request count within what one Modbus read can carry: 0 becomes 1, 70000 becomes 65535.
uint16_t clampQuantity(int q) { return static_cast<uint16_t>(std::clamp(q, 1, 65535)); }

// One to four words in one number; nothing for an empty or longer slice.
std::optional<uint64_t> packWords(std::span<const uint16_t> words) {
  // Four 16-bit words fill the 64 bits exactly, and a fifth would push the first one out.
  if (words.empty() || words.size() > 4) return std::nullopt;
  uint64_t packed = 0;
  // Words {0x0001, 0x0002} pack to 0x00010002. {1} and {0, 1} both pack to 1, which is why
  // LastRead also keeps the word count.
  for (uint16_t w : words) packed = (packed << 16) | w;
  return packed;
}

}  // namespace

std::span<const std::string_view> DeviceLevelMarkers() { return kDeviceLevelMarkers; }

// Matches on a lower-cased copy, so "Timed Out" and "timed out" are the same marker. Empty text
// matches nothing.
bool isDeviceLevelErr(const Error& error) {
  std::string lower = error.text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view m : kDeviceLevelMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

ModbusEntry gwRunner::newEntry(const Device& dev, const Parameter& par, const char* op, int quantity) const {
  ModbusEntry e;
  e.GatewayID = gw_.ID;
  e.DeviceID = dev.ID;
  e.DeviceName = dev.Name;
  // Only the low byte of the slave ID goes on the wire, so the log shows the same unit that the
  // request used.
  e.SlaveID = dev.SlaveID & 0xFF;
  e.Op = op;
  e.RegType = Name(par.RegType);
  e.Address = par.Address;
  e.Quantity = quantity;
  e.ParamPKey = par.PKey;
  e.ParamName = par.Name;
  return e;
}

// Builds the traffic entry on the first item's entry, with the merged address and quantity from
// rangeOf. The other items' keys and names are appended, since newEntry already holds the first.
// Each reserve counts one separator per item, which is slightly more than needed.
ModbusEntry gwRunner::batchEntry(std::span<const pollItem* const> batch) const {
  const pollItem& first = *batch.front();
  const ReadRange range = rangeOf(batch);
  ModbusEntry e = newEntry(*first.dev, *first.par, "read", range.quantity);
  e.Address = range.address;
  size_t keys = 0, names = 0;
  for (const pollItem* it : batch) {
    keys += it->par->PKey.size() + 1;
    names += it->par->Name.size() + 2;
  }
  e.ParamPKey.reserve(keys);
  e.ParamName.reserve(names);
  for (size_t i = 1; i < batch.size(); ++i) {
    e.ParamPKey.append(",").append(batch[i]->par->PKey);
    e.ParamName.append(", ").append(batch[i]->par->Name);
  }
  return e;
}

// Turns indices into items into pointers for readBatch. The batch must not be empty, and every
// index must lie within items.
Result<bool> gwRunner::readItems(modbus::Client& client, std::span<const pollItem> items, const std::vector<int>& batch,
                                 int64_t lagMs) {
  std::vector<const pollItem*> members;
  members.reserve(batch.size());
  for (int i : batch) members.push_back(&items[static_cast<size_t>(i)]);
  return readBatch(client, members, lagMs);
}

// Returns false when a merged read failed at device level, and its items are then left untouched
// for single reads. Returns true when the read was done, even if a device-level failure was
// reported. Returns an error for any other failure, after every item has been marked failed.
Result<bool> gwRunner::readBatch(modbus::Client& client, std::span<const pollItem* const> batch, int64_t lagMs) {
  const Device& dev = *batch.front()->dev;
  const RegKind table = batch.front()->par->RegType;
  const bool bits = table == RegKind::Coil || table == RegKind::Discrete;
  // The unit ID is set on every request from the batch's device.
  client.SetUnitID(static_cast<uint8_t>(dev.SlaveID & 0xFF));
  ModbusEntry entry = batchEntry(batch);
  entry.LagMs = lagMs;
  const auto address = static_cast<uint16_t>(entry.Address);
  const uint16_t quantity = clampQuantity(entry.Quantity);
  const auto start = std::chrono::steady_clock::now();

  Result<std::vector<bool>> bitAnswer;
  Result<std::vector<uint16_t>> wordAnswer;
  switch (table) {
    case RegKind::Coil: bitAnswer = client.ReadCoils(address, quantity); break;
    case RegKind::Discrete: bitAnswer = client.ReadDiscreteInputs(address, quantity); break;
    case RegKind::Input: wordAnswer = client.ReadInputRegisters(address, quantity); break;
    case RegKind::Holding: wordAnswer = client.ReadHoldingRegisters(address, quantity); break;
  }
  entry.DurMs = core::ElapsedMs(start);

  // Points at the error of whichever answer this register table used.
  const Error* failure = bits ? (bitAnswer ? nullptr : &bitAnswer.error()) : (wordAnswer ? nullptr : &wordAnswer.error());
  if (failure != nullptr) {
    entry.OK = false;
    entry.Err = failure->text;
    const bool deviceLevel = isDeviceLevelErr(*failure);
    // A refused merge is only logged, with no item marked failed, so the statuses stay as they
    // were until the items are read one by one.
    if (batch.size() > 1 && deviceLevel) {
      logFallback(batch, entry);
      host_.appendTraffic(std::move(entry));
      return false;
    }
    host_.appendTraffic(std::move(entry));
    for (const pollItem* it : batch) markFailed(dev.ID, it->par->ID, failure->text);
    if (deviceLevel) return true;
    return std::unexpected(*failure);
  }

  entry.OK = true;
  if (bits) {
    for (bool b : *bitAnswer) entry.Values.push_back(b ? 1 : 0);
  } else {
    entry.Values.assign(wordAnswer->begin(), wordAnswer->end());
  }
  host_.appendTraffic(std::move(entry));

  // Each parameter gets its own slice, exactly what a read of it alone would have brought.
  sameReads_.clear();
  // The offset is counted from the batch start. With the batch at 100 and the parameter at 103,
  // the offset is 3.
  for (const pollItem* it : batch) {
    const size_t offset = static_cast<size_t>(it->par->Address - address);
    if (bits) {
      deliverBit(dev, *it->par, *bitAnswer, offset);
      continue;
    }
    std::span<const uint16_t> words(*wordAnswer);
    const size_t q = static_cast<size_t>(std::max(it->par->Quantity, 1));
    // The slice is cut short to what the answer holds. An offset past the end gives an empty
    // slice, which is never cached and goes on to the decoder.
    deliverWords(dev, *it->par, offset < words.size() ? words.subspan(offset, std::min(q, words.size() - offset)) : words.last(0));
  }
  // Unchanged reads go to the host in one call per request, not one per parameter.
  if (!sameReads_.empty()) host_.setParamsSame(dev.ID, sameReads_);
  return true;
}

void gwRunner::deliverBit(const Device& dev, const Parameter& par, const std::vector<bool>& bits, size_t offset) {
  if (offset >= bits.size()) {
    markFailed(dev.ID, par.ID, "пустой ответ");
    return;
  }
  const bool bit = bits[offset];
  const uint16_t word = bit ? 1 : 0;
  // A bit is checked as a one-word slice, so it shares the cache with registers.
  if (sameAsLast(par, {&word, 1})) return;
  const uint64_t epoch = host_.publishEpoch();
  const double v = word;
  host_.setParamOK(dev.ID, par.ID, v, bit, codec::BitText(par, bit));
  publish(dev, par, v, bit, true);
  remember(par, {&word, 1}, v, epoch);
}

void gwRunner::deliverWords(const Device& dev, const Parameter& par, std::span<const uint16_t> words) {
  if (sameAsLast(par, words)) return;
  const uint64_t epoch = host_.publishEpoch();
  // A string's text is its payload as it stands, so it skips publish and its bool styles. Its
  // numeric value is 0.
  if (par.DataType == DataKind::String) {
    std::string s = codec::decodeString(par, words);
    host_.setParamOK(dev.ID, par.ID, 0, false, s);
    host_.publishValue(dev, par, s);
    remember(par, words, 0, epoch);
    return;
  }
  Result<double> v = codec::decodeRegisters(par, words);
  if (!v) {
    // A no-data decode error gets a fixed text. markFailed drops the cache, so the next read
    // decodes again.
    markFailed(dev.ID, par.ID, codec::IsNoData(v.error()) ? "нет данных от котла" : v.error().text);
    return;
  }
  host_.setParamOK(dev.ID, par.ID, *v, false, codec::ValueText(par, *v));
  publish(dev, par, *v, false, false);
  remember(par, words, *v, epoch);
}

// Unchanged words decode to the same value, text and payload: on a line of values that rarely
// change, most reads end here, without decoding, formatting or building a topic, and are
// reported together once the request is delivered.
bool gwRunner::sameAsLast(const Parameter& par, std::span<const uint16_t> words) {
  // A slice of more than four words, such as a long string, is never taken as unchanged.
  auto packed = packWords(words);
  if (!packed) return false;
  auto it = lastRead_.find(par.ID);
  if (it == lastRead_.end()) return false;
  const LastRead& last = it->second;
  // A new publish epoch forces the full path even when the words match, so the value is published
  // again.
  if (last.epoch != host_.publishEpoch() || last.words != *packed || last.count != words.size()) return false;
  sameReads_.push_back({par.ID, last.value});
  return true;
}

// `epoch` is the one read before the payload was handed over: a failed hand-over moves the
// epoch, so the next read publishes again.
void gwRunner::remember(const Parameter& par, std::span<const uint16_t> words, double value, uint64_t epoch) {
  // Slices of zero or more than four words are not remembered, so they are decoded on every read.
  auto packed = packWords(words);
  if (!packed) return;
  lastRead_[par.ID] = LastRead{*packed, words.size(), value, epoch};
}

void gwRunner::markFailed(int64_t deviceID, int64_t paramID, const std::string& errorText) {
  // Dropping the cache makes the first good read after a failure report and publish its value,
  // even if the words did not change.
  lastRead_.erase(paramID);
  host_.setParamErr(deviceID, paramID, errorText);
}

// Said once per merge: the items of a refused merge are read one by one from then on.
void gwRunner::logFallback(std::span<const pollItem* const> batch, const ModbusEntry& entry) {
  std::string keys;
  for (const pollItem* it : batch) keys += (keys.empty() ? "" : ", ") + it->par->PKey;
  log(entry.DeviceName + ": объединённое чтение " + entry.RegType + " 0x" + core::Hex4(static_cast<unsigned>(entry.Address)) +
      " (" + std::to_string(entry.Quantity) + ") не удалось: " + entry.Err + " — параметры " + keys +
      " читаются по одному до переподключения или изменения настроек");
}

// Bits always follow the style. A numeric value is formatted as a number when the style is empty
// or "10". Any other style treats nonzero as on: with "yesno", 2.5 gives "yes" and 0 gives "no".
void gwRunner::publish(const Device& dev, const Parameter& par, double value, bool bit, bool isBit) {
  std::string payload;
  if (isBit) {
    payload = styled(par.MqttBoolStyle, bit);
  } else if (par.MqttBoolStyle.empty() || par.MqttBoolStyle == "10") {
    payload = codec::formatFloat(value);
  } else {
    payload = styled(par.MqttBoolStyle, value != 0);  // NaN != 0 holds: counts as on
  }
  host_.publishValue(dev, par, payload);
}

}  // namespace velmora::poller
