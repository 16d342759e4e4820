// JSON forms of the configuration records: writing them in field order under their keys, and
// strict reading of request bodies and backup files into fresh records. Both walk the records'
// field tables (core/fields.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/fields.h"
#include "core/json.h"
#include "core/models.h"

namespace velmora::core {

void WriteGateway(JsonWriter& w, const Gateway& g);
void WriteDevice(JsonWriter& w, const Device& d);
void WriteParameter(JsonWriter& w, const Parameter& p);
void WriteEnum(JsonWriter& w, const std::optional<std::vector<EnumOpt>>& options);
void WriteMQTTConfig(JsonWriter& w, const MQTTConfig& c);

namespace detail {
// One member under its key, by the kind of its field. A nested parameter list is left out when
// empty in a vector (a device) and written as null when absent (a template).
void WriteMember(JsonWriter& w, const char* key, const std::string& v);
void WriteMember(JsonWriter& w, const char* key, int64_t v);
void WriteMember(JsonWriter& w, const char* key, int32_t v);
void WriteMember(JsonWriter& w, const char* key, uint16_t v);
void WriteMember(JsonWriter& w, const char* key, double v);
void WriteMember(JsonWriter& w, const char* key, bool v);
void WriteMember(JsonWriter& w, const char* key, const std::optional<bool>& v);
void WriteMember(JsonWriter& w, const char* key, const std::optional<std::vector<EnumOpt>>& v);
void WriteMember(JsonWriter& w, const char* key, const std::vector<Parameter>& v);
void WriteMember(JsonWriter& w, const char* key, const std::optional<std::vector<Parameter>>& v);
template <class E>
  requires std::is_enum_v<E>
void WriteMember(JsonWriter& w, const char* key, E v) {
  w.Key(key).String(Name(v));
}
}  // namespace detail

// Any record with a field table, as one object in table order (the template library's records
// use it too).
template <class R>
void WriteRecord(JsonWriter& w, const R& record) {
  w.BeginObject();
  Fields(record, [&](const Field& f, const auto& v) { detail::WriteMember(w, f.key, v); });
  w.EndObject();
}

// Reads the first JSON value of a body; what follows it is not looked at. Fails on an empty
// body, one that does not start with a valid value, one nested more than 64 levels deep or
// one of more than 500,000 values.
Result<nlohmann::json> ParseFirstValue(std::string_view body);

// Fill a zero-valued record from a JSON value. Absent or null members stay zero, unknown ones
// are ignored; a member of the wrong type or one that does not fit its field fails the whole
// record with a text naming the first such member ("enum: неверный JSON"); a value that is
// neither an object nor null fails it with "неверный JSON". A name outside its vocabulary (register table, data type, access)
// fails it with a text naming the member and the names it takes; an empty name is the default.
// A null value gives the zero record.
Result<Gateway> GatewayFromJson(const nlohmann::json& v);
Result<Device> DeviceFromJson(const nlohmann::json& v);
Result<Parameter> ParameterFromJson(const nlohmann::json& v);
Result<MQTTConfig> MQTTConfigFromJson(const nlohmann::json& v);

// The stored form of an option list (column enum_json of both databases): an empty text is an
// empty list, the text null no list. A text that is not a JSON list of options fails: the
// stores report such a row instead of handing out the parameter without its options.
Result<std::optional<std::vector<EnumOpt>>> EnumFromColumn(const std::string& text);

// A JSON reader over one object for small request records: same strict rules as above.
class JsonFields {
 public:
  explicit JsonFields(const nlohmann::json& v);
  bool ok() const { return ok_; }
  JsonFields& Str(const char* key, std::string& field);
  JsonFields& I64(const char* key, int64_t& field);
  JsonFields& I32(const char* key, int32_t& field);
  JsonFields& U16(const char* key, uint16_t& field);
  JsonFields& F64(const char* key, double& field);
  JsonFields& Flag(const char* key, bool& field);
  JsonFields& OptFlag(const char* key, std::optional<bool>& field);
  // The member, or nullptr when it is absent or null.
  const nlohmann::json* Member(const char* key) const;
  void Fail() { ok_ = false; }

 private:
  const nlohmann::json* object_;
  bool ok_;
};

}  // namespace velmora::core
