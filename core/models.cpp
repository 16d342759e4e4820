/*
 * Fills the unset fields of configuration records with defaults, where zero or empty means unset,
 * and holds the vocabularies for the web forms. Each vocabulary is a function-local static that is
 * built once on first call and returned by reference. The register, data and access lists come
 * from the kinds tables.
 */
#include "core/models.h"

namespace velmora {

void Gateway::applyDefaults() {
  // Zero means unset here, so a stored zero baud, timeout or gap always becomes its default.
  if (Baud == 0) Baud = 9600;
  if (DataBits == 0) DataBits = 8;
  if (Parity.empty()) Parity = "N";
  if (StopBits == 0) StopBits = 1;
  if (TimeoutMs == 0) TimeoutMs = 1000;
  if (GapMs == 0) GapMs = 50;
  if (ReconnectMs == 0) ReconnectMs = 3000;
  // Only a zero span takes kDefaultBatchSpan (64); BatchHole and BatchReads keep what they hold.
  if (BatchSpan == 0) BatchSpan = kDefaultBatchSpan;
}

void Device::applyDefaults() {
  if (Type.empty()) Type = "sensor";
  if (Icon.empty()) Icon = "chip";
  // Slave 0 is replaced by 1.
  if (SlaveID == 0) SlaveID = 1;
  if (PollSeconds == 0) PollSeconds = 5;
}

// Later steps see the results of earlier ones, so the order matters.
void Parameter::applyDefaults() {
  if (PKey.empty()) PKey = "value";
  // This runs after PKey gets its default, so a record with neither name becomes "value"/"value".
  if (Name.empty()) Name = PKey;
  if (Quantity == 0) Quantity = 1;
  if (WordOrder.empty()) WordOrder = "big";
  if (ByteOrder.empty()) ByteOrder = "big";
  if (Scale == 0) Scale = 1;  // also -0; NaN compares unequal and stays
  if (!MqttRetain.has_value()) MqttRetain = true;
  // Coils and discrete inputs default to a toggle, and the other tables to a plain value.
  if (Widget.empty()) Widget = (RegType == RegKind::Coil || RegType == RegKind::Discrete) ? "toggle" : "value";
  // Runs last and overrides any widget, even one set explicitly: a read-only parameter with
  // "slider" ends up as "value".
  if (Access != AccessKind::RW) Widget = "value";
}

const std::vector<DeviceTypeInfo>& DeviceTypes() {
  // The language runs this initialization once, even when first calls come at the same time.
  static const std::vector<DeviceTypeInfo> types = {
      {"relay", "Реле", "relay"},
      {"button", "Кнопка", "button"},
      {"temp_sensor", "Датчик температуры", "thermometer"},
      {"humidity_sensor", "Датчик влажности", "humidity"},
      {"th_sensor", "Датчик температуры/влажности", "humidity"},
      {"sensor", "Датчик (универсальный)", "gauge"},
      {"meter", "Счётчик / измеритель", "meter"},
      {"dimmer", "Диммер", "dimmer"},
      {"valve", "Клапан / задвижка", "valve"},
      {"ac", "Кондиционер", "ac"},
      {"ventilation", "Приточно-вытяжная система", "fan"},
      {"generic", "Прочее", "chip"},
  };
  return types;
}

const std::vector<std::string>& Icons() {
  static const std::vector<std::string> icons = {
      "thermometer", "humidity", "relay", "button", "gauge", "meter",   "dimmer",
      "valve",       "ac",       "fan",   "power",  "light", "water",   "fire",
      "snow",        "door",     "battery", "chip", "bolt",  "pump"};
  return icons;
}

const std::vector<std::string>& RegTypes() {
  // The default-constructed argument only picks the overload; the order follows the kinds table.
  static const std::vector<std::string> v = Names(RegKind{});
  return v;
}

const std::vector<std::string>& DataTypes() {
  static const std::vector<std::string> v = Names(DataKind{});
  return v;
}

const std::vector<std::string>& Orders() {
  static const std::vector<std::string> v = {"big", "little"};
  return v;
}

const std::vector<std::string>& Parities() {
  static const std::vector<std::string> v = {"N", "E", "O"};
  return v;
}

const std::vector<std::string>& Widgets() {
  static const std::vector<std::string> v = {"value", "toggle", "select", "number", "slider"};
  return v;
}

const std::vector<std::string>& Accesses() {
  static const std::vector<std::string> v = Names(AccessKind{});
  return v;
}

}  // namespace velmora
