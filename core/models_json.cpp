#include "core/models_json.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace velmora::core {

using nlohmann::json;

namespace detail {

void WriteMember(JsonWriter& w, const char* key, const std::string& v) { w.Key(key).String(v); }
void WriteMember(JsonWriter& w, const char* key, int64_t v) { w.Key(key).Int(v); }
void WriteMember(JsonWriter& w, const char* key, int32_t v) { w.Key(key).Int(v); }
void WriteMember(JsonWriter& w, const char* key, uint16_t v) { w.Key(key).Int(v); }
void WriteMember(JsonWriter& w, const char* key, double v) { w.Key(key).Real(v); }
void WriteMember(JsonWriter& w, const char* key, bool v) { w.Key(key).Bool(v); }

void WriteMember(JsonWriter& w, const char* key, const std::optional<bool>& v) {
  w.Key(key);
  if (v.has_value()) {
    w.Bool(*v);
  } else {
    w.Null();
  }
}

void WriteMember(JsonWriter& w, const char* key, const std::optional<std::vector<EnumOpt>>& v) {
  w.Key(key);
  WriteEnum(w, v);
}

void WriteMember(JsonWriter& w, const char* key, const std::vector<Parameter>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const Parameter& p : v) WriteParameter(w, p);
  w.EndArray();
}

void WriteMember(JsonWriter& w, const char* key, const std::optional<std::vector<Parameter>>& v) {
  if (!v.has_value()) {
    w.Key(key).Null();
    return;
  }
  w.Key(key).BeginArray();
  for (const Parameter& p : *v) WriteParameter(w, p);
  w.EndArray();
}

}  // namespace detail

void WriteGateway(JsonWriter& w, const Gateway& g) { WriteRecord(w, g); }
void WriteDevice(JsonWriter& w, const Device& d) { WriteRecord(w, d); }
void WriteParameter(JsonWriter& w, const Parameter& p) { WriteRecord(w, p); }
void WriteMQTTConfig(JsonWriter& w, const MQTTConfig& c) { WriteRecord(w, c); }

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

namespace {

// One record's object being read: the strict member readers, and the first failure that can
// be told more precisely than "неверный JSON" (a name outside its vocabulary).
struct RecordReader {
  JsonFields f;
  std::optional<Error> problem;
};

// One member of a record from its JSON object, by the kind of its field.
void readMember(RecordReader& r, const char* key, std::string& v) { r.f.Str(key, v); }
void readMember(RecordReader& r, const char* key, int64_t& v) { r.f.I64(key, v); }
void readMember(RecordReader& r, const char* key, int32_t& v) { r.f.I32(key, v); }
void readMember(RecordReader& r, const char* key, uint16_t& v) { r.f.U16(key, v); }
void readMember(RecordReader& r, const char* key, double& v) { r.f.F64(key, v); }
void readMember(RecordReader& r, const char* key, bool& v) { r.f.Flag(key, v); }
void readMember(RecordReader& r, const char* key, std::optional<bool>& v) { r.f.OptFlag(key, v); }

void readMember(RecordReader& r, const char* key, std::optional<std::vector<EnumOpt>>& v) {
  const json* m = r.f.Member(key);
  if (m == nullptr) return;
  auto options = enumFromJson(*m);
  if (!options) return r.f.Fail();
  v = std::move(*options);
}

template <class E>
  requires std::is_enum_v<E>
void readMember(RecordReader& r, const char* key, E& v) {
  std::string name;
  if (!r.f.Str(key, name).ok()) return;
  if (Parse(name, v) || r.problem) return;
  r.problem = Error{"неверное значение " + std::string(key) + ": " + Quote(name) + " (допустимо: " +
                    NameList(E{}) + ")"};
}

// A parameter that fails inside the list fails the device with its own text.
void readMember(RecordReader& r, const char* key, std::vector<Parameter>& v) {
  const json* m = r.f.Member(key);
  if (m == nullptr) return;
  if (!m->is_array()) return r.f.Fail();
  for (const json& item : *m) {
    auto p = ParameterFromJson(item);
    if (!p) {
      if (!r.problem) r.problem = p.error();
      return;
    }
    v.push_back(std::move(*p));
  }
}

// A member of the wrong type is named, so that a refused form can point at its field; a body
// that is not an object at all names nothing.
template <class R>
Result<R> readRecord(const json& v) {
  R record;
  RecordReader r{JsonFields(v), std::nullopt};
  const char* wrongMember = nullptr;
  Fields(record, [&](const Field& field, auto& member) {
    const bool before = r.f.ok();
    readMember(r, field.key, member);
    if (before && !r.f.ok()) wrongMember = field.key;
  });
  if (!r.f.ok()) return wrongMember != nullptr ? Fail(std::string(wrongMember) + ": неверный JSON") : badJSON();
  if (r.problem) return std::unexpected(*r.problem);
  return record;
}

}  // namespace

Result<Gateway> GatewayFromJson(const json& v) { return readRecord<Gateway>(v); }
Result<Device> DeviceFromJson(const json& v) { return readRecord<Device>(v); }
Result<Parameter> ParameterFromJson(const json& v) { return readRecord<Parameter>(v); }
Result<MQTTConfig> MQTTConfigFromJson(const json& v) { return readRecord<MQTTConfig>(v); }

}  // namespace velmora::core
