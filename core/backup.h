// Backup and restore of the whole configuration (broker settings, gateways, devices and their
// parameters) as one JSON file. The template library is not part of it. A restore replaces
// everything in one transaction, so a restore that fails part-way keeps the old configuration.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/models.h"

namespace velmora::core {

class Store;

// One gateway of the backup: the gateway's own members, then its devices (each with its
// parameters). Defaults are the gateway's.
struct ExportGateway : Gateway {
  std::vector<Device> Devices;
};

// The backup file.
struct ExportBundle {
  int32_t Version = 0;
  std::string ExportedAt;  // filled by the endpoint
  MQTTConfig MQTT;
  std::vector<ExportGateway> Gateways;
};

inline constexpr const char* kBadSettingsFile = "неверный файл настроек";

// Builds the bundle with version 1 and no time stamp. Fails with the store's error when any
// part of the configuration cannot be read (the gateways, a gateway's devices or their
// parameters, the broker settings): a partial backup is never handed out.
Result<ExportBundle> Export(Store& store);

// The first record of the file that breaks a bound (core/validate.h), named by its place:
// "шлюз 2 / устройство «Котёл» / параметр «t_set»: адрес регистра (address): …", the broker
// settings as "MQTT: …". Gateways count from 1 in file order.
Status ValidateBundle(const ExportBundle& bundle);

// Replaces gateways, devices and parameters with the bundle's (new ids, file order, defaults
// applied) and stores its broker settings. A bundle that fails ValidateBundle changes nothing
// and its error is returned. The rest runs in one transaction: on any failure of the gateways,
// devices or parameters nothing changes and that database error is returned. A failure to
// store the broker settings is ignored (the old ones stay).
Status Import(Store& store, const ExportBundle& bundle);

// The file's JSON object: version, exportedAt, mqtt (password included), gateways.
void WriteExportBundle(JsonWriter& w, const ExportBundle& b);
// Reads a bundle from a JSON value with the strict record rules; null gives the empty bundle.
// Fails with kBadSettingsFile on anything that is not a bundle-shaped object.
Result<ExportBundle> ExportBundleFromJson(const nlohmann::json& v);

}  // namespace velmora::core
