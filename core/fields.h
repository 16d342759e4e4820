// The field table of each configuration record: every field once, with its JSON key and its
// column. The statements and row reading of both databases, the JSON writer and the strict
// JSON reader all walk these tables, so a new field is one line here beside its member (and a
// migration line for its column). The C++ type of a member is its kind: text, int64, int32,
// uint16, double, flag, optional flag (absent = on), option list, or a nested parameter list.
#pragma once

#include <utility>

#include "core/models.h"

namespace velmora {

struct Field {
  const char* key;     // the member of the JSON object
  const char* column;  // nullptr: kept in no column (a nested parameter list)
  unsigned use = 0;    // the k* bits below
};

// The row's own id, given by the database: never inserted or set.
inline constexpr unsigned kRowID = 1;
// Written when the row is made and left alone by the record's update: the parameter's device,
// the device's place in the list (each has an operation of its own).
inline constexpr unsigned kInsertOnly = 2;
// A parameter's own setting on one device, not part of a template's register map: the
// template library has no column for it.
inline constexpr unsigned kNotInTemplate = 4;

template <class F>
void Fields(Gateway& g, F&& f) {
  f(Field{"id", "id", kRowID}, g.ID);
  f(Field{"name", "name"}, g.Name);
  f(Field{"connType", "conn_type"}, g.ConnType);
  f(Field{"host", "host"}, g.Host);
  f(Field{"port", "port"}, g.Port);
  f(Field{"serialDevice", "serial_device"}, g.SerialDevice);
  f(Field{"baud", "baud"}, g.Baud);
  f(Field{"dataBits", "data_bits"}, g.DataBits);
  f(Field{"parity", "parity"}, g.Parity);
  f(Field{"stopBits", "stop_bits"}, g.StopBits);
  f(Field{"timeoutMs", "timeout_ms"}, g.TimeoutMs);
  f(Field{"gapMs", "gap_ms"}, g.GapMs);
  f(Field{"reconnectMs", "reconnect_ms"}, g.ReconnectMs);
  f(Field{"enabled", "enabled"}, g.Enabled);
  f(Field{"batchReads", "batch_reads"}, g.BatchReads);
  f(Field{"batchSpan", "batch_span"}, g.BatchSpan);
  f(Field{"batchHole", "batch_hole"}, g.BatchHole);
}

template <class F>
void Fields(Parameter& p, F&& f) {
  f(Field{"id", "id", kRowID | kNotInTemplate}, p.ID);
  f(Field{"deviceId", "device_id", kInsertOnly | kNotInTemplate}, p.DeviceID);
  f(Field{"pkey", "pkey"}, p.PKey);
  f(Field{"name", "name"}, p.Name);
  f(Field{"regType", "reg_type"}, p.RegType);
  f(Field{"address", "address"}, p.Address);
  f(Field{"quantity", "quantity"}, p.Quantity);
  f(Field{"dataType", "data_type"}, p.DataType);
  f(Field{"wordOrder", "word_order"}, p.WordOrder);
  f(Field{"byteOrder", "byte_order"}, p.ByteOrder);
  f(Field{"bitMask", "bit_mask"}, p.BitMask);
  f(Field{"bitShift", "bit_shift"}, p.BitShift);
  f(Field{"hasInvalidValue", "has_invalid"}, p.HasInvalidValue);
  f(Field{"invalidValue", "invalid_value"}, p.InvalidValue);
  f(Field{"scale", "scale"}, p.Scale);
  f(Field{"offset", "offset"}, p.Offset);
  f(Field{"unit", "unit"}, p.Unit);
  f(Field{"writeOn", "write_on"}, p.WriteOn);
  f(Field{"writeOff", "write_off"}, p.WriteOff);
  f(Field{"access", "access"}, p.Access);
  f(Field{"widget", "widget"}, p.Widget);
  f(Field{"enum", "enum_json"}, p.Enum);
  f(Field{"vmin", "vmin"}, p.VMin);
  f(Field{"vmax", "vmax"}, p.VMax);
  f(Field{"vstep", "vstep"}, p.VStep);
  f(Field{"pollSeconds", "poll_seconds"}, p.PollSeconds);
  f(Field{"readOnce", "read_once"}, p.ReadOnce);
  f(Field{"mqttTopic", "mqtt_topic", kNotInTemplate}, p.MqttTopic);
  f(Field{"commandTopic", "command_topic", kNotInTemplate}, p.CommandTopic);
  f(Field{"mqttBoolStyle", "mqtt_bool_style", kNotInTemplate}, p.MqttBoolStyle);
  f(Field{"mqttRetain", "mqtt_retain", kNotInTemplate}, p.MqttRetain);
  f(Field{"enabled", "enabled"}, p.Enabled);
  f(Field{"sort", "sort"}, p.Sort);
}

template <class F>
void Fields(Device& d, F&& f) {
  f(Field{"id", "id", kRowID}, d.ID);
  f(Field{"gatewayId", "gateway_id"}, d.GatewayID);
  f(Field{"name", "name"}, d.Name);
  f(Field{"type", "type"}, d.Type);
  f(Field{"icon", "icon"}, d.Icon);
  f(Field{"slaveId", "slave_id"}, d.SlaveID);
  f(Field{"pollSeconds", "poll_seconds"}, d.PollSeconds);
  f(Field{"mqttPrefix", "mqtt_prefix"}, d.MqttPrefix);
  f(Field{"templateId", "template_id"}, d.TemplateID);
  f(Field{"enabled", "enabled"}, d.Enabled);
  f(Field{"sort", "sort", kInsertOnly}, d.Sort);
  f(Field{"params", nullptr}, d.Params);  // left out of JSON when empty
}

// The single row of the broker settings (id 1, not a field).
template <class F>
void Fields(MQTTConfig& c, F&& f) {
  f(Field{"host", "host"}, c.Host);
  f(Field{"port", "port"}, c.Port);
  f(Field{"useTls", "use_tls"}, c.UseTLS);
  f(Field{"tlsInsecure", "tls_insecure"}, c.TLSInsecure);
  f(Field{"username", "username"}, c.Username);
  f(Field{"password", "password"}, c.Password);
  f(Field{"clientId", "client_id"}, c.ClientID);
  f(Field{"baseTopic", "base_topic"}, c.BaseTopic);
  f(Field{"enabled", "enabled"}, c.Enabled);
  f(Field{"bridgeId", "bridge_id"}, c.BridgeID);
  f(Field{"discovery", "discovery"}, c.Discovery);
  f(Field{"discoveryPrefix", "discovery_prefix"}, c.DiscoveryPrefix);
}

// The same tables over a record that is only read: the visitor sees const members.
template <class R, class F>
void Fields(const R& r, F&& f) {
  Fields(const_cast<R&>(r), [&](const Field& field, auto& member) { f(field, std::as_const(member)); });
}

}  // namespace velmora
