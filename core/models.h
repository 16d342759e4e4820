// The configuration records: gateways, devices, parameters and the broker settings, with
// the defaulting rules applied before a record is stored or used, and the vocabularies the
// web forms offer (GET /api/meta).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kinds.h"

namespace velmora {

// One Modbus connection.
struct Gateway {
  int64_t ID = 0;
  std::string Name;
  ConnKind ConnType = ConnKind::Tcp;
  std::string Host;
  int32_t Port = 0;
  std::string SerialDevice;
  int32_t Baud = 0;
  int32_t DataBits = 0;
  std::string Parity;
  int32_t StopBits = 0;
  int32_t TimeoutMs = 0;
  int32_t GapMs = 0;
  int32_t ReconnectMs = 0;
  bool Enabled = false;
  // Read batching: due reads of one device and one register table whose ranges touch, or lie
  // at most BatchHole registers apart, go out as one request of at most BatchSpan registers
  // (for coils and discrete inputs both count 16 bits per register).
  bool BatchReads = false;
  int32_t BatchSpan = 0;  // 0 takes kDefaultBatchSpan
  int32_t BatchHole = 0;

  void applyDefaults();
};

inline constexpr int32_t kDefaultBatchSpan = 64;
inline constexpr int32_t kMaxBatchSpan = 125;  // the most registers one read may ask for

// One value-to-text pair of a parameter's option list.
struct EnumOpt {
  double V = 0;
  std::string T;
};

// One register-mapped value of a device (also the parameter of a device template).
struct Parameter {
  int64_t ID = 0;
  int64_t DeviceID = 0;
  std::string PKey;
  std::string Name;
  RegKind RegType = RegKind::Holding;
  int32_t Address = 0;
  int32_t Quantity = 0;
  DataKind DataType = DataKind::Uint16;
  std::string WordOrder;
  std::string ByteOrder;
  uint16_t BitMask = 0;
  int32_t BitShift = 0;
  bool HasInvalidValue = false;
  uint16_t InvalidValue = 0;
  double Scale = 0;
  double Offset = 0;
  std::string Unit;
  uint16_t WriteOn = 0;
  uint16_t WriteOff = 0;
  AccessKind Access = AccessKind::R;
  std::string Widget;
  std::optional<std::vector<EnumOpt>> Enum;  // nullopt = no list (JSON null)
  double VMin = 0;
  double VMax = 0;
  double VStep = 0;
  int32_t PollSeconds = 0;
  bool ReadOnce = false;
  std::string MqttTopic;
  std::string CommandTopic;
  std::string MqttBoolStyle;
  std::optional<bool> MqttRetain;  // nullopt = publish with retain
  bool Enabled = false;
  int32_t Sort = 0;

  void applyDefaults();
  bool retain() const { return MqttRetain.value_or(true); }
};

// One Modbus slave on a gateway.
struct Device {
  int64_t ID = 0;
  int64_t GatewayID = 0;
  std::string Name;
  std::string Type;
  std::string Icon;
  int32_t SlaveID = 0;
  int32_t PollSeconds = 0;
  std::string MqttPrefix;
  std::string TemplateID;
  bool Enabled = false;
  int32_t Sort = 0;
  std::vector<Parameter> Params;  // left out of JSON when empty

  void applyDefaults();
};

// The broker settings; exactly one set for the whole service.
struct MQTTConfig {
  std::string Host;
  int32_t Port = 0;
  bool UseTLS = false;
  bool TLSInsecure = false;
  std::string Username;
  std::string Password;
  std::string ClientID;
  std::string BaseTopic;
  bool Enabled = false;
  // Added later; a backup or request without them keeps these defaults.
  std::string BridgeID;         // "" = the machine's host name (see core/bridgeid.h)
  bool Discovery = false;       // Home Assistant MQTT discovery
  std::string DiscoveryPrefix;  // "" = "homeassistant"
};

inline constexpr const char* kDefaultClientID = "velmora-bridge";

// Vocabularies served by GET /api/meta, each in its order.
struct DeviceTypeInfo {
  const char* id;
  const char* name;
  const char* icon;
};
const std::vector<DeviceTypeInfo>& DeviceTypes();
const std::vector<std::string>& Icons();
const std::vector<std::string>& RegTypes();
const std::vector<std::string>& DataTypes();
const std::vector<std::string>& Orders();
const std::vector<std::string>& Parities();
const std::vector<std::string>& Widgets();
const std::vector<std::string>& Accesses();

}  // namespace velmora
