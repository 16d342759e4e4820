/*
 * Converts the stored configuration to an ExportBundle and back. Export reads gateways, devices
 * and broker settings from the Store. WriteExportBundle and ExportBundleFromJson turn a bundle
 * into JSON and back. Import first runs ValidateBundle, then runs createAll inside a Store
 * transaction, then saves the broker settings in a nested transaction whose outcome it drops.
 */
#include "core/backup.h"

#include <nlohmann/json.hpp>

#include "core/models_json.h"
#include "core/store.h"
#include "core/validate.h"

namespace velmora::core {

Result<ExportBundle> Export(Store& store) {
  auto gateways = store.ListGateways();
  if (!gateways) return std::unexpected(gateways.error());
  ExportBundle b;
  b.Version = 1;
  // A backup with a gateway's devices or the broker settings missing would, once restored,
  // delete them: any read that fails fails the export.
  for (Gateway& g : *gateways) {
    ExportGateway eg;
    static_cast<Gateway&>(eg) = std::move(g);
    // The id is read from eg, because g was moved into it on the line above.
    auto devices = store.ListDevices(eg.ID);
    if (!devices) return std::unexpected(devices.error());
    eg.Devices = std::move(*devices);
    b.Gateways.push_back(std::move(eg));
  }
  auto mqtt = store.GetMQTTConfig();
  if (!mqtt) return std::unexpected(mqtt.error());
  b.MQTT = std::move(*mqtt);
  return b;
}

namespace {

// Deletes all gateways first, then recreates each gateway with ID 0 so the store gives it a new
// id. Each device gets the new gateway id, and its parameters get ID 0. Any failure returns at
// once; Import calls this inside InTransaction.
Status createAll(Store& store, const ExportBundle& bundle) {
  if (auto st = store.DeleteAllGateways(); !st) return st;
  for (const ExportGateway& source : bundle.Gateways) {
    Gateway g = source;
    g.ID = 0;
    auto gatewayID = store.CreateGateway(g);
    if (!gatewayID) return std::unexpected(gatewayID.error());
    // The device is taken by value, so resetting ids leaves the bundle untouched.
    for (Device d : source.Devices) {
      d.ID = 0;
      d.GatewayID = *gatewayID;
      for (Parameter& p : d.Params) p.ID = 0;
      if (auto created = store.CreateDevice(d); !created) return std::unexpected(created.error());
    }
  }
  return {};
}

// A success passes through unchanged. A failure's text gets the place in front, e.g. "MQTT: …".
// Its kind becomes Failed, because Fail is called with the default kind.
Status withPlace(const std::string& place, Status st) {
  if (st) return st;
  return Fail(place + ": " + st.error().text);
}

}  // namespace

// Checks the broker settings first, then each gateway, its devices and their parameters in file
// order, and stops at the first failure. Positions are passed as index + 1, so the first record of
// each list is number 1.
Status ValidateBundle(const ExportBundle& bundle) {
  if (auto st = withPlace("MQTT", ValidateMQTTConfig(bundle.MQTT)); !st) return st;
  for (size_t gi = 0; gi < bundle.Gateways.size(); ++gi) {
    const ExportGateway& g = bundle.Gateways[gi];
    const std::string gateway = "шлюз " + std::to_string(gi + 1);
    if (auto st = withPlace(gateway, ValidateGateway(g)); !st) return st;
    for (size_t di = 0; di < g.Devices.size(); ++di) {
      const Device& d = g.Devices[di];
      const std::string device = gateway + " / " + RecordLabel("устройство", d.Name, di + 1);
      if (auto st = withPlace(device, ValidateDevice(d)); !st) return st;
      for (size_t pi = 0; pi < d.Params.size(); ++pi) {
        const std::string param = device + " / " + ParameterLabel(d.Params[pi], pi + 1);
        if (auto st = withPlace(param, ValidateParameter(d.Params[pi])); !st) return st;
      }
    }
  }
  return {};
}

Status Import(Store& store, const ExportBundle& bundle) {
  if (auto st = ValidateBundle(bundle); !st) return st;
  // Validation has already run outside the transaction, so a rejected bundle never reaches the
  // store.
  return store.InTransaction([&]() -> Status {
    if (auto st = createAll(store, bundle); !st) return st;
    // A savepoint of its own: a failure here undoes only the settings and is not reported.
    MQTTConfig mqtt = bundle.MQTT;
    (void)store.InTransaction([&] { return store.SaveMQTTConfig(mqtt); });
    return {};
  });
}

void WriteExportBundle(JsonWriter& w, const ExportBundle& b) {
  w.BeginObject();
  w.Key("version").Int(b.Version);
  w.Key("exportedAt").String(b.ExportedAt);
  w.Key("mqtt");
  WriteMQTTConfig(w, b.MQTT);
  w.Key("gateways").BeginArray();
  for (const ExportGateway& g : b.Gateways) {
    // The gateway's members first, then "devices" inside the same object.
    JsonWriter inner;
    WriteGateway(inner, g);
    std::string gateway = inner.take();
    gateway.pop_back();  // the closing brace
    JsonWriter devices;
    devices.BeginArray();
    for (const Device& d : g.Devices) WriteDevice(devices, d);
    devices.EndArray();
    // Splices the gateway text, with its closing brace removed, together with the devices array
    // and a new closing brace. This relies on WriteGateway writing exactly one object that ends in
    // "}".
    w.Raw(gateway + ",\"devices\":" + devices.str() + "}");
  }
  w.EndArray();
  w.EndObject();
}

// Every failure is reported as kBadSettingsFile, whatever its cause. A missing "mqtt" keeps the
// default MQTTConfig. A missing "gateways" returns the bundle with no gateways. A gateway without
// "devices" gets an empty device list.
Result<ExportBundle> ExportBundleFromJson(const nlohmann::json& v) {
  auto bad = [] { return Fail(kBadSettingsFile); };
  ExportBundle b;
  JsonFields f(v);
  f.I32("version", b.Version).Str("exportedAt", b.ExportedAt);
  if (!f.ok()) return bad();
  if (const auto* mqtt = f.Member("mqtt")) {
    auto c = MQTTConfigFromJson(*mqtt);
    if (!c) return bad();
    b.MQTT = std::move(*c);
  }
  const auto* gateways = f.Member("gateways");
  if (gateways == nullptr) return b;
  if (!gateways->is_array()) return bad();
  for (const auto& item : *gateways) {
    auto g = GatewayFromJson(item);
    if (!g) return bad();
    ExportGateway eg;
    static_cast<Gateway&>(eg) = std::move(*g);
    if (const auto* devices = JsonFields(item).Member("devices")) {
      if (!devices->is_array()) return bad();
      for (const auto& d : *devices) {
        auto device = DeviceFromJson(d);
        if (!device) return bad();
        eg.Devices.push_back(std::move(*device));
      }
    }
    b.Gateways.push_back(std::move(eg));
  }
  return b;
}

}  // namespace velmora::core
