// The gateway manager: the one object through which the rest of the service controls polling.
// It owns one runner per enabled gateway, keeps the live status of gateways and parameters and
// the last payload published per parameter, keeps the broker's command subscriptions in line
// with the running runners, and routes commands to the runner of the right gateway.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/models.h"
#include "poller/modbuslog.h"

namespace velmora::core {
class Store;
class JsonWriter;
}  // namespace velmora::core

namespace velmora::mqtt {
class MQTTManager;
}

namespace velmora::poller {

class gwRunner;

// Live status of one gateway.
struct GatewayStatus {
  int64_t GatewayID = 0;
  bool Online = false;
  std::string Error;
  std::string UpdatedAt;  // local RFC 3339 time of the last change
};

// Live status of one parameter.
struct ParamStatus {
  int64_t ParamID = 0;
  int64_t DeviceID = 0;
  bool Online = false;
  double Value = 0;  // may be NaN or infinite (float32 registers); see WriteParamStatus
  bool BoolValue = false;
  std::string Text;
  std::string Error;
  std::string UpdatedAt;
};

struct StatusSnapshot {
  std::vector<GatewayStatus> gateways;  // in no particular order
  std::vector<ParamStatus> params;
};

// JSON objects of the status records, keys in field order. A value that is not a finite
// number is written as null; its "text" still carries "NaN", "+Inf" or "-Inf", so a float32
// register holding one never breaks the status object.
void WriteGatewayStatus(core::JsonWriter& w, const GatewayStatus& s);
void WriteParamStatus(core::JsonWriter& w, const ParamStatus& s);

// Texts returned by Command.
inline constexpr const char* kErrParamNotFound = "параметр не найден";
inline constexpr const char* kErrReadOnly = "параметр только для чтения";
inline constexpr const char* kErrDeviceNotFound = "устройство не найдено";
inline constexpr const char* kErrGatewayNotRunning = "шлюз устройства не запущен";
inline constexpr const char* kDisabledText = "отключён в настройках";

class Manager {
 public:
  // All three must outlive the manager.
  Manager(core::Store& store, mqtt::MQTTManager& mqtt, ModbusLog& log);
  ~Manager();  // StopAll
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // (Re)starts every stored gateway and stops runners of gateways that are gone. An
  // unreadable gateway list is logged and changes nothing.
  void ReloadAll();
  // Replaces the runner of one gateway; the old one is signalled and not waited for. A
  // gateway that cannot be read (deleted) is left without a runner, silently.
  void ReloadGateway(int64_t gatewayID);
  // Stops every runner and waits for each (a request in progress ends by answer or time-out).
  void StopAll();
  // Rebuilds the command-topic table from the running runners and the current base topic.
  void refreshSubscriptions();

  // Queues a write of payload to a parameter. Fails with kErrParamNotFound, kErrReadOnly,
  // kErrDeviceNotFound or kErrGatewayNotRunning; a full queue is not an error (the command is
  // dropped and logged).
  Status Command(int64_t paramID, const std::string& payload);

  // Copies of both status tables.
  StatusSnapshot Snapshot() const;

  // Forgets the payload last published for a parameter, so its next value is sent again.
  void invalidatePublished(int64_t paramID);

  ModbusLog& MbLog;

  // Reports of the runners.
  void setGatewayStatus(int64_t gatewayID, bool online, const std::string& errorText);
  void setParamOK(int64_t deviceID, int64_t paramID, double value, bool boolValue, const std::string& text);
  void setParamErr(int64_t deviceID, int64_t paramID, const std::string& errorText);
  // True when payload differs from the one last handed to the broker for this parameter; the
  // new payload is remembered before the caller publishes.
  bool markPublished(int64_t paramID, const std::string& payload);

  mqtt::MQTTManager& mqtt() { return mqtt_; }

 private:
  void reloadGatewayLocked(int64_t gatewayID);
  void refreshSubscriptionsLocked();
  void retire(std::shared_ptr<gwRunner> old);
  void joinRetired(bool onlyFinished);

  core::Store& store_;
  mqtt::MQTTManager& mqtt_;

  // Serializes ReloadAll, ReloadGateway, StopAll and subscription refreshes, so a gateway never
  // has a second runner that is no longer in the table. Taken before mu_, never after.
  std::mutex reloadMu_;

  std::mutex mu_;  // guards runners_ only
  std::map<int64_t, std::shared_ptr<gwRunner>> runners_;

  mutable std::shared_mutex statusMu_;
  std::unordered_map<int64_t, GatewayStatus> gwStatus_;
  std::unordered_map<int64_t, ParamStatus> parStatus_;

  std::mutex publishedMu_;
  std::unordered_map<int64_t, std::string> published_;

  // Replaced runners still finishing a request, each watched by a short-lived task. Kept so
  // that shutdown can wait for them: a runner must never outlive the manager it reports to.
  struct Watcher;
  std::mutex watchMu_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
};

// Local time in RFC 3339 form with whole seconds and the zone offset ("Z" for UTC).
std::string StatusStamp();

}  // namespace velmora::poller
