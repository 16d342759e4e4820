#include "core/validate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/bridgeid.h"

namespace velmora::core {
namespace {

// Text caps, in characters. Every text of a record ends up in JSON answers, and names, keys,
// units and topics also in each traffic-log entry and status text of the row.
constexpr size_t kShortText = 128;      // names, keys, units, vocabulary values, client id
constexpr size_t kLongText = 256;       // hosts, serial device paths, topics, prefixes, login
constexpr size_t kPasswordText = 1024;  // brokers that take tokens as passwords need room
constexpr size_t kMaxEnumOptions = 256;

// Modbus limits: the slave addresses a master may use, the largest read of one request, and
// the one 16-bit address space.
constexpr int64_t kMaxSlave = 247;
constexpr int64_t kMaxRegistersPerRead = 125;
constexpr int64_t kMaxBitsPerRead = 2000;
constexpr int64_t kAddressSpace = 65536;

constexpr int64_t kMaxTimeoutMs = 60'000;
constexpr int64_t kMaxGapMs = 60'000;
constexpr int64_t kMaxReconnectMs = 3'600'000;
constexpr int64_t kMaxPollSeconds = 86'400;
constexpr int64_t kNoLower = std::numeric_limits<int64_t>::min();  // negatives have a meaning

std::string name(const char* label, const char* key) { return std::string(label) + " (" + key + ")"; }

// Code points of a UTF-8 text. More than four bytes per allowed character is too long whatever
// the bytes are, so stray continuation bytes cannot slip under the cap.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Status checkText(std::string_view s, const char* label, const char* key, size_t cap) {
  const size_t n = characters(s);
  if (n <= cap && s.size() <= 4 * cap) return {};
  return Fail(name(label, key) + ": не длиннее " + std::to_string(cap) + " символов, получено " +
              std::to_string(std::max(n, s.size() / 4)));
}

// A wildcard in a part of a topic would make the bridge publish where no one subscribes and
// subscribe to commands meant for other parameters; NUL ends the topic early in C clients.
Status checkTopicPart(std::string_view s, const char* label, const char* key) {
  if (s.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos) return {};
  return Fail(name(label, key) + ": символы «+», «#» и NUL недопустимы");
}

// The availability topics of the bridges live in a tree of their own under the base topic.
Status checkOutsideStatusTree(std::string_view s, const char* label, const char* key) {
  if (!InStatusTree(s)) return {};
  return Fail(name(label, key) + ": топики «" + std::string(kStatusRoot) + "/…» заняты доступностью моста");
}

Status checkRange(int64_t v, int64_t lo, int64_t hi, const char* label, const char* key) {
  if ((lo == kNoLower || v >= lo) && v <= hi) return {};
  std::string range = lo == kNoLower ? "не больше " + std::to_string(hi)
                                     : "от " + std::to_string(lo) + " до " + std::to_string(hi);
  return Fail(name(label, key) + ": допустимо " + range + ", получено " + std::to_string(v));
}

Status checkFinite(double v, const char* label, const char* key) {
  if (std::isfinite(v)) return {};
  return Fail(name(label, key) + ": нужно конечное число");
}

// One table row per bounded field of a record; the checks run in table order.
template <class R>
struct TextRule {
  std::string R::*member;
  const char* label;
  const char* key;
  size_t cap;
  bool topicPart;
};

template <class R>
struct RangeRule {
  int32_t R::*member;
  const char* label;
  const char* key;
  int64_t lo;
  int64_t hi;
};

template <class R, size_t N>
Status checkTexts(const R& r, const TextRule<R> (&rules)[N]) {
  for (const TextRule<R>& rule : rules) {
    const std::string& s = r.*rule.member;
    if (auto st = checkText(s, rule.label, rule.key, rule.cap); !st) return st;
    if (rule.topicPart) {
      if (auto st = checkTopicPart(s, rule.label, rule.key); !st) return st;
    }
  }
  return {};
}

template <class R, size_t N>
Status checkRanges(const R& r, const RangeRule<R> (&rules)[N]) {
  for (const RangeRule<R>& rule : rules) {
    if (auto st = checkRange(r.*rule.member, rule.lo, rule.hi, rule.label, rule.key); !st) return st;
  }
  return {};
}

const TextRule<Gateway> kGatewayTexts[] = {
    {&Gateway::Name, "название", "name", kShortText, false},
    {&Gateway::Host, "адрес", "host", kLongText, false},
    {&Gateway::SerialDevice, "COM-порт", "serialDevice", kLongText, false},
    {&Gateway::Parity, "чётность", "parity", kShortText, false},
};
// Zero takes the default before these are checked; a negative gap means "no pause".
const RangeRule<Gateway> kGatewayTimings[] = {
    {&Gateway::TimeoutMs, "таймаут ответа, мс", "timeoutMs", 0, kMaxTimeoutMs},
    {&Gateway::GapMs, "пауза между запросами, мс", "gapMs", kNoLower, kMaxGapMs},
    {&Gateway::ReconnectMs, "переподключение, мс", "reconnectMs", 0, kMaxReconnectMs},
};
// A hole as wide as the span would leave no room for a register read.
const RangeRule<Gateway> kGatewayBatch[] = {
    {&Gateway::BatchSpan, "объединение: максимум регистров в запросе", "batchSpan", 1, kMaxBatchSpan},
    {&Gateway::BatchHole, "объединение: допустимый пропуск регистров", "batchHole", 0, kMaxBatchSpan - 1},
};
const RangeRule<Gateway> kGatewayTcp[] = {
    {&Gateway::Port, "TCP-порт", "port", 0, 65535},
};
// The speeds the serial line offers, and the character frames termios can set.
const RangeRule<Gateway> kGatewaySerial[] = {
    {&Gateway::Baud, "скорость", "baud", 300, 1'000'000},
    {&Gateway::DataBits, "биты данных", "dataBits", 5, 8},
    {&Gateway::StopBits, "стоп-биты", "stopBits", 1, 2},
};

const TextRule<Device> kDeviceTexts[] = {
    {&Device::Name, "название", "name", kShortText, false},
    {&Device::Type, "тип", "type", kShortText, false},
    {&Device::Icon, "иконка", "icon", kShortText, false},
    {&Device::MqttPrefix, "MQTT-префикс", "mqttPrefix", kLongText, true},
    {&Device::TemplateID, "шаблон", "templateId", kShortText, false},
};
const RangeRule<Device> kDeviceRanges[] = {
    {&Device::SlaveID, "адрес slave", "slaveId", 1, kMaxSlave},
    {&Device::PollSeconds, "период опроса, с", "pollSeconds", kNoLower, kMaxPollSeconds},
};

const TextRule<Parameter> kParameterTexts[] = {
    {&Parameter::PKey, "ключ", "pkey", kShortText, true},
    {&Parameter::Name, "название", "name", kShortText, false},
    {&Parameter::WordOrder, "порядок слов", "wordOrder", kShortText, false},
    {&Parameter::ByteOrder, "порядок байт", "byteOrder", kShortText, false},
    {&Parameter::Unit, "ед. изм.", "unit", kShortText, false},
    {&Parameter::Widget, "виджет", "widget", kShortText, false},
    {&Parameter::MqttTopic, "MQTT-топик", "mqttTopic", kLongText, true},
    {&Parameter::CommandTopic, "командный топик", "commandTopic", kLongText, true},
    {&Parameter::MqttBoolStyle, "формат bool", "mqttBoolStyle", kShortText, false},
};
// The shift applies to a 16-bit word: 16 and more (or a negative count) always give 0.
const RangeRule<Parameter> kParameterRanges[] = {
    {&Parameter::Address, "адрес регистра", "address", 0, kAddressSpace - 1},
    {&Parameter::BitShift, "сдвиг", "bitShift", 0, 15},
    {&Parameter::PollSeconds, "период опроса, с", "pollSeconds", kNoLower, kMaxPollSeconds},
};

struct RealRule {
  double Parameter::*member;
  const char* label;
  const char* key;
};
const RealRule kParameterReals[] = {
    {&Parameter::Scale, "множитель", "scale"}, {&Parameter::Offset, "смещение", "offset"},
    {&Parameter::VMin, "мин", "vmin"},         {&Parameter::VMax, "макс", "vmax"},
    {&Parameter::VStep, "шаг", "vstep"},
};

const TextRule<MQTTConfig> kMQTTTexts[] = {
    {&MQTTConfig::Host, "адрес брокера", "host", kLongText, false},
    {&MQTTConfig::Username, "логин", "username", kLongText, false},
    {&MQTTConfig::Password, "пароль", "password", kPasswordText, false},
    {&MQTTConfig::ClientID, "Client ID", "clientId", kShortText, false},
    {&MQTTConfig::BaseTopic, "базовый топик", "baseTopic", kLongText, true},
    {&MQTTConfig::DiscoveryPrefix, "префикс discovery", "discoveryPrefix", kLongText, true},
};
const RangeRule<MQTTConfig> kMQTTRanges[] = {
    {&MQTTConfig::Port, "порт", "port", 0, 65535},
};

bool bitTable(const Parameter& p) { return p.RegType == RegKind::Coil || p.RegType == RegKind::Discrete; }

// Registers a value of the data type needs. Bits ignore the data type: their decoding takes
// the first bit read whatever the type says.
int64_t registersNeeded(const Parameter& p) {
  if (bitTable(p)) return 1;
  const DataKind t = p.DataType;
  return t == DataKind::Int32 || t == DataKind::Uint32 || t == DataKind::Float32 ? 2 : 1;
}

// Quantity against the register table, the data type and the end of the address space.
Status checkQuantity(const Parameter& p) {
  const int64_t most = bitTable(p) ? kMaxBitsPerRead : kMaxRegistersPerRead;
  if (auto st = checkRange(p.Quantity, 1, most, "количество регистров", "quantity"); !st) return st;
  if (const int64_t need = registersNeeded(p); p.Quantity < need) {
    return Fail(name("количество регистров", "quantity") + ": для типа " + Name(p.DataType) + " нужно не меньше " +
                std::to_string(need) + ", получено " + std::to_string(p.Quantity));
  }
  const int64_t end = int64_t{p.Address} + p.Quantity;
  if (end > kAddressSpace) {
    return Fail("адрес регистра + количество (address + quantity): допустимо не больше " +
                std::to_string(kAddressSpace) + ", получено " + std::to_string(end));
  }
  return {};
}

Status checkEnum(const Parameter& p) {
  if (!p.Enum) return {};
  if (p.Enum->size() > kMaxEnumOptions) {
    return Fail(name("enum", "enum") + ": не больше " + std::to_string(kMaxEnumOptions) + " вариантов, получено " +
                std::to_string(p.Enum->size()));
  }
  for (const EnumOpt& o : *p.Enum) {
    if (auto st = checkFinite(o.V, "значение enum", "enum.v"); !st) return st;
    if (auto st = checkText(o.T, "текст enum", "enum.t", kShortText); !st) return st;
  }
  return {};
}

}  // namespace

// By the key when the key is fit to be shown, else by the place: an error must not carry
// the very text it refuses.
std::string ParameterLabel(const Parameter& raw, size_t position) {
  const std::string& key = raw.PKey.empty() ? std::string("value") : raw.PKey;
  const bool showable = checkText(key, "", "", kShortText) && checkTopicPart(key, "", "");
  return showable ? "параметр «" + key + "»" : "параметр " + std::to_string(position);
}

std::string RecordLabel(const char* kind, const std::string& name, size_t position) {
  if (!name.empty() && ValidateName(name)) return std::string(kind) + " «" + name + "»";
  return std::string(kind) + " " + std::to_string(position);
}

Status ValidateGateway(const Gateway& raw) {
  Gateway g = raw;
  g.applyDefaults();
  if (auto st = checkTexts(g, kGatewayTexts); !st) return st;
  if (g.ConnType == ConnKind::Serial) {
    if (auto st = checkRanges(g, kGatewaySerial); !st) return st;
  } else {
    if (auto st = checkRanges(g, kGatewayTcp); !st) return st;
  }
  if (auto st = checkRanges(g, kGatewayBatch); !st) return st;
  return checkRanges(g, kGatewayTimings);
}

Status ValidateDevice(const Device& raw) {
  Device d = raw;  // its parameters come along but are not looked at
  d.applyDefaults();
  if (auto st = checkTexts(d, kDeviceTexts); !st) return st;
  if (auto st = checkOutsideStatusTree(d.MqttPrefix, "MQTT-префикс", "mqttPrefix"); !st) return st;
  return checkRanges(d, kDeviceRanges);
}

Status ValidateParameter(const Parameter& raw) {
  Parameter p = raw;
  p.applyDefaults();
  if (auto st = checkTexts(p, kParameterTexts); !st) return st;
  if (auto st = checkOutsideStatusTree(p.MqttTopic, "MQTT-топик", "mqttTopic"); !st) return st;
  if (auto st = checkOutsideStatusTree(p.CommandTopic, "командный топик", "commandTopic"); !st) return st;
  if (auto st = checkRanges(p, kParameterRanges); !st) return st;
  if (auto st = checkQuantity(p); !st) return st;
  for (const RealRule& rule : kParameterReals) {
    if (auto st = checkFinite(p.*rule.member, rule.label, rule.key); !st) return st;
  }
  return checkEnum(p);
}

// Port 0 and an empty client id take their defaults when stored, and both pass as they are.
Status ValidateMQTTConfig(const MQTTConfig& raw) {
  if (auto st = checkTexts(raw, kMQTTTexts); !st) return st;
  if (auto st = CheckBridgeID(raw.BridgeID); !st) return st;
  return checkRanges(raw, kMQTTRanges);
}

Status ValidateDeviceWithParams(const Device& d) {
  if (auto st = ValidateDevice(d); !st) return st;
  for (size_t i = 0; i < d.Params.size(); ++i) {
    if (auto st = ValidateParameter(d.Params[i]); !st) {
      return Fail(ParameterLabel(d.Params[i], i + 1) + ": " + st.error().text);
    }
  }
  return {};
}

Status ValidateName(std::string_view n) { return checkText(n, "название", "name", kShortText); }

}  // namespace velmora::core
