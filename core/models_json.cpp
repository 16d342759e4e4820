#include "core/models_json.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmora::core {

using nlohmann::json;

void WriteGateway(JsonWriter& w, const Gateway& g) {
  w.BeginObject();
  w.Key("id").Int(g.ID);
  w.Key("name").String(g.Name);
  w.Key("connType").String(g.ConnType);
  w.Key("host").String(g.Host);
  w.Key("port").Int(g.Port);
  w.Key("serialDevice").String(g.SerialDevice);
  w.Key("baud").Int(g.Baud);
  w.Key("dataBits").Int(g.DataBits);
  w.Key("parity").String(g.Parity);
  w.Key("stopBits").Int(g.StopBits);
  w.Key("timeoutMs").Int(g.TimeoutMs);
  w.Key("gapMs").Int(g.GapMs);
  w.Key("reconnectMs").Int(g.ReconnectMs);
  w.Key("enabled").Bool(g.Enabled);
  w.EndObject();
}

void WriteEnum(JsonWriter& w, const std::optional<std::vector<EnumOpt>>& options) {
  if (!options.has_value()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const EnumOpt& o : *options) {
    w.BeginObject();
    w.Key("v").Real(o.V);
    w.Key("t").String(o.T);
    w.EndObject();
  }
  w.EndArray();
}

void WriteParameter(JsonWriter& w, const Parameter& p) {
  w.BeginObject();
  w.Key("id").Int(p.ID);
  w.Key("deviceId").Int(p.DeviceID);
  w.Key("pkey").String(p.PKey);
  w.Key("name").String(p.Name);
  w.Key("regType").String(p.RegType);
  w.Key("address").Int(p.Address);
  w.Key("quantity").Int(p.Quantity);
  w.Key("dataType").String(p.DataType);
  w.Key("wordOrder").String(p.WordOrder);
  w.Key("byteOrder").String(p.ByteOrder);
  w.Key("bitMask").Int(p.BitMask);
  w.Key("bitShift").Int(p.BitShift);
  w.Key("hasInvalidValue").Bool(p.HasInvalidValue);
  w.Key("invalidValue").Int(p.InvalidValue);
  w.Key("scale").Real(p.Scale);
  w.Key("offset").Real(p.Offset);
  w.Key("unit").String(p.Unit);
  w.Key("writeOn").Int(p.WriteOn);
  w.Key("writeOff").Int(p.WriteOff);
  w.Key("access").String(p.Access);
  w.Key("widget").String(p.Widget);
  w.Key("enum");
  WriteEnum(w, p.Enum);
  w.Key("vmin").Real(p.VMin);
  w.Key("vmax").Real(p.VMax);
  w.Key("vstep").Real(p.VStep);
  w.Key("pollSeconds").Int(p.PollSeconds);
  w.Key("readOnce").Bool(p.ReadOnce);
  w.Key("mqttTopic").String(p.MqttTopic);
  w.Key("commandTopic").String(p.CommandTopic);
  w.Key("mqttBoolStyle").String(p.MqttBoolStyle);
  w.Key("mqttRetain");
  if (p.MqttRetain.has_value()) {
    w.Bool(*p.MqttRetain);
  } else {
    w.Null();
  }
  w.Key("enabled").Bool(p.Enabled);
  w.Key("sort").Int(p.Sort);
  w.EndObject();
}

void WriteDevice(JsonWriter& w, const Device& d) {
  w.BeginObject();
  w.Key("id").Int(d.ID);
  w.Key("gatewayId").Int(d.GatewayID);
  w.Key("name").String(d.Name);
  w.Key("type").String(d.Type);
  w.Key("icon").String(d.Icon);
  w.Key("slaveId").Int(d.SlaveID);
  w.Key("pollSeconds").Int(d.PollSeconds);
  w.Key("mqttPrefix").String(d.MqttPrefix);
  w.Key("templateId").String(d.TemplateID);
  w.Key("enabled").Bool(d.Enabled);
  w.Key("sort").Int(d.Sort);
  if (!d.Params.empty()) {
    w.Key("params").BeginArray();
    for (const Parameter& p : d.Params) WriteParameter(w, p);
    w.EndArray();
  }
  w.EndObject();
}

void WriteMQTTConfig(JsonWriter& w, const MQTTConfig& c) {
  w.BeginObject();
  w.Key("host").String(c.Host);
  w.Key("port").Int(c.Port);
  w.Key("useTls").Bool(c.UseTLS);
  w.Key("tlsInsecure").Bool(c.TLSInsecure);
  w.Key("username").String(c.Username);
  w.Key("password").String(c.Password);
  w.Key("clientId").String(c.ClientID);
  w.Key("baseTopic").String(c.BaseTopic);
  w.Key("enabled").Bool(c.Enabled);
  w.EndObject();
}

// ---- reading ----

namespace {

// Deepest nesting of arrays and objects a body may have; a backup file, the deepest record we
// read, needs 9 (bundle, gateways, gateway, devices, device, params, parameter, enum, option).
constexpr int kMaxJsonDepth = 64;
// Most values a body may hold. Each costs tens of bytes once read: a body at the size cap made
// of small numbers grew the process by 300 MB. A backup of 100 devices with 50 parameters each
// holds about 200,000.
constexpr size_t kMaxJsonValues = 500'000;

// The DOM builder with limits on nesting and size. Without them a body of a few megabytes of
// "[" builds millions of nested values (over a gigabyte), any later copy of such a value
// recurses once per level and overflows a connection thread's stack, and a flat list of small
// values takes about twenty times the memory of its text.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit BoundedDomParser(json& result) : Base(result, false) {}
  bool null() { return count() && Base::null(); }
  bool boolean(bool v) { return count() && Base::boolean(v); }
  bool number_integer(json::number_integer_t v) { return count() && Base::number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return count() && Base::number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return count() && Base::number_float(v, s); }
  bool string(json::string_t& v) { return count() && Base::string(v); }
  bool binary(json::binary_t& v) { return count() && Base::binary(v); }
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() { return leave() && Base::end_object(); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() { return leave() && Base::end_array(); }

 private:
  bool count() { return ++values_ <= kMaxJsonValues; }
  bool enter() { return count() && ++depth_ <= kMaxJsonDepth; }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  size_t values_ = 0;
};

}  // namespace

Result<json> ParseFirstValue(std::string_view body) {
  json result;
  BoundedDomParser sax(result);
  bool ok = false;
  try {
    // strict = false: parsing stops after the first complete value.
    ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || result.is_discarded()) return Fail("неверный JSON");
  return result;
}

JsonFields::JsonFields(const json& v) : object_(v.is_object() ? &v : nullptr), ok_(v.is_object() || v.is_null()) {}

const json* JsonFields::Member(const char* key) const {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// Integers only: a fraction or an exponent form is a real and does not fit an integer field.
bool readInteger(const json& v, int64_t min, int64_t max, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < min || i > max) return false;
    out = i;
    return true;
  }
  return false;
}

}  // namespace

JsonFields& JsonFields::Str(const char* key, std::string& field) {
  if (const json* m = Member(key)) {
    if (m->is_string()) field = m->get<std::string>(); else ok_ = false;
  }
  return *this;
}

JsonFields& JsonFields::I64(const char* key, int64_t& field) {
  if (const json* m = Member(key)) {
    if (!readInteger(*m, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), field)) ok_ = false;
  }
  return *this;
}

JsonFields& JsonFields::I32(const char* key, int32_t& field) {
  if (const json* m = Member(key)) {
    int64_t v = 0;
    if (readInteger(*m, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v)) {
      field = static_cast<int32_t>(v);
    } else {
      ok_ = false;
    }
  }
  return *this;
}

JsonFields& JsonFields::U16(const char* key, uint16_t& field) {
  if (const json* m = Member(key)) {
    int64_t v = 0;
    if (readInteger(*m, 0, 65535, v)) field = static_cast<uint16_t>(v); else ok_ = false;
  }
  return *this;
}

JsonFields& JsonFields::F64(const char* key, double& field) {
  if (const json* m = Member(key)) {
    if (m->is_number()) field = m->get<double>(); else ok_ = false;
  }
  return *this;
}

JsonFields& JsonFields::Flag(const char* key, bool& field) {
  if (const json* m = Member(key)) {
    if (m->is_boolean()) field = m->get<bool>(); else ok_ = false;
  }
  return *this;
}

JsonFields& JsonFields::OptFlag(const char* key, std::optional<bool>& field) {
  if (const json* m = Member(key)) {
    if (m->is_boolean()) field = m->get<bool>(); else ok_ = false;
  }
  return *this;
}

namespace {
std::unexpected<Error> badJSON() { return Fail("неверный JSON"); }
}  // namespace

Result<Gateway> GatewayFromJson(const json& v) {
  Gateway g;
  JsonFields f(v);
  f.I64("id", g.ID).Str("name", g.Name).Str("connType", g.ConnType).Str("host", g.Host).I32("port", g.Port);
  f.Str("serialDevice", g.SerialDevice).I32("baud", g.Baud).I32("dataBits", g.DataBits).Str("parity", g.Parity);
  f.I32("stopBits", g.StopBits).I32("timeoutMs", g.TimeoutMs).I32("gapMs", g.GapMs);
  f.I32("reconnectMs", g.ReconnectMs).Flag("enabled", g.Enabled);
  if (!f.ok()) return badJSON();
  return g;
}

namespace {

Result<std::optional<std::vector<EnumOpt>>> enumFromJson(const json& v) {
  if (v.is_null()) return std::optional<std::vector<EnumOpt>>{};
  if (!v.is_array()) return badJSON();
  std::vector<EnumOpt> options;
  for (const json& item : v) {
    EnumOpt o;
    JsonFields f(item);
    f.F64("v", o.V).Str("t", o.T);
    if (!f.ok()) return badJSON();
    options.push_back(std::move(o));
  }
  return std::optional<std::vector<EnumOpt>>(std::move(options));
}

}  // namespace

Result<std::optional<std::vector<EnumOpt>>> EnumFromColumn(const std::string& text) {
  if (text.empty()) return std::optional<std::vector<EnumOpt>>(std::vector<EnumOpt>{});
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return Fail("не JSON");
  auto options = enumFromJson(v);
  if (!options) return Fail("не список вариантов вида {\"v\": число, \"t\": текст}");
  return options;
}

Result<Parameter> ParameterFromJson(const json& v) {
  Parameter p;
  JsonFields f(v);
  f.I64("id", p.ID).I64("deviceId", p.DeviceID).Str("pkey", p.PKey).Str("name", p.Name);
  f.Str("regType", p.RegType).I32("address", p.Address).I32("quantity", p.Quantity);
  f.Str("dataType", p.DataType).Str("wordOrder", p.WordOrder).Str("byteOrder", p.ByteOrder);
  f.U16("bitMask", p.BitMask).I32("bitShift", p.BitShift).Flag("hasInvalidValue", p.HasInvalidValue);
  f.U16("invalidValue", p.InvalidValue).F64("scale", p.Scale).F64("offset", p.Offset).Str("unit", p.Unit);
  f.U16("writeOn", p.WriteOn).U16("writeOff", p.WriteOff).Str("access", p.Access).Str("widget", p.Widget);
  f.F64("vmin", p.VMin).F64("vmax", p.VMax).F64("vstep", p.VStep).I32("pollSeconds", p.PollSeconds);
  f.Flag("readOnce", p.ReadOnce).Str("mqttTopic", p.MqttTopic).Str("commandTopic", p.CommandTopic);
  f.Str("mqttBoolStyle", p.MqttBoolStyle).OptFlag("mqttRetain", p.MqttRetain).Flag("enabled", p.Enabled);
  f.I32("sort", p.Sort);
  if (!f.ok()) return badJSON();
  if (const json* e = f.Member("enum")) {
    auto options = enumFromJson(*e);
    if (!options) return badJSON();
    p.Enum = std::move(*options);
  }
  return p;
}

Result<Device> DeviceFromJson(const json& v) {
  Device d;
  JsonFields f(v);
  f.I64("id", d.ID).I64("gatewayId", d.GatewayID).Str("name", d.Name).Str("type", d.Type).Str("icon", d.Icon);
  f.I32("slaveId", d.SlaveID).I32("pollSeconds", d.PollSeconds).Str("mqttPrefix", d.MqttPrefix);
  f.Str("templateId", d.TemplateID).Flag("enabled", d.Enabled).I32("sort", d.Sort);
  if (!f.ok()) return badJSON();
  if (const json* params = f.Member("params")) {
    if (!params->is_array()) return badJSON();
    for (const json& item : *params) {
      auto p = ParameterFromJson(item);
      if (!p) return badJSON();
      d.Params.push_back(std::move(*p));
    }
  }
  return d;
}

Result<MQTTConfig> MQTTConfigFromJson(const json& v) {
  MQTTConfig c;
  JsonFields f(v);
  f.Str("host", c.Host).I32("port", c.Port).Flag("useTls", c.UseTLS).Flag("tlsInsecure", c.TLSInsecure);
  f.Str("username", c.Username).Str("password", c.Password).Str("clientId", c.ClientID);
  f.Str("baseTopic", c.BaseTopic).Flag("enabled", c.Enabled);
  if (!f.ok()) return badJSON();
  return c;
}

}  // namespace velmora::core
