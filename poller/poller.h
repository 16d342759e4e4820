// The gateway manager: the one object through which the rest of the service controls polling.
// It owns one runner per enabled gateway, keeps the live status of gateways and parameters and
// the last payload published per parameter, keeps the broker's command subscriptions in line
// with the running runners, and routes commands to the runner of the right gateway.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/models.h"
#include "history/history.h"
#include "diag/diagnostics.h"
#include "poller/command.h"
#include "poller/modbuslog.h"
#include "poller/runner_host.h"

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
  // When the value above was read; kept while reads fail, so a client can tell how old the
  // value it still shows is. Empty until the first good read.
  std::string ValueAt;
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

// Texts returned by Command (besides the outcomes in command.h).
inline constexpr const char* kErrParamNotFound = "параметр не найден";
inline constexpr const char* kErrReadOnly = "параметр только для чтения";
inline constexpr const char* kErrDeviceNotFound = "устройство не найдено";
inline constexpr const char* kErrGatewayNotRunning = "шлюз устройства не запущен";
inline constexpr const char* kDisabledText = "отключён в настройках";

class Manager : public RunnerHost {
 public:
  // All three must outlive the manager. `options` are the runners' (tests shorten timings and
  // may replace the bus).
  Manager(core::Store& store, mqtt::MQTTManager& mqtt, ModbusLog& log, RunnerOptions options = {});
  ~Manager() override;  // StopAll
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // (Re)starts every stored gateway; runners of gateways that are gone are stopped in the
  // background. An unreadable gateway list is logged and changes nothing.
  void ReloadAll();
  // Replaces the runner of one gateway without waiting for the old one: the new runner takes
  // over the old one's queued commands and opens its connection once the old one has ended.
  // A gateway that cannot be read (deleted) is left without a runner, silently; one whose
  // stored settings break a bound gets no runner and shows why in its status.
  void ReloadGateway(int64_t gatewayID);
  // Stops every runner and waits for each, at most `limit` in all (a request in progress ends
  // by answer or time-out). False when some runner was still busy at the limit: it then still
  // uses the manager, which must not be destroyed.
  bool StopAll(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // Rebuilds the command-topic table from the running runners and the current base topic.
  void refreshSubscriptions();

  // Writes a payload to a parameter and waits for the outcome (bounded by the command
  // lifetime plus the gateway's time-outs). Fails with kErrParamNotFound, kErrReadOnly,
  // kErrNotWritable, kErrDeviceNotFound, kErrGatewayNotRunning, or the outcome: kErrNotConnected
  // and kErrQueueFull (ErrorKind::Unavailable), kErrExpired (TimedOut), a payload that does not
  // fit (Rejected), or the device's answer (DeviceError, TimedOut).
  Status Command(int64_t paramID, const std::string& payload);

  // The first half of Command: queues the write and returns its ticket without waiting.
  struct Submitted {
    std::shared_ptr<CommandTicket> ticket;
    std::chrono::milliseconds queued{0}, writing{0};  // the waits Command allows
  };
  Result<Submitted> Submit(int64_t paramID, const std::string& payload);

  // Copies of both status tables.
  StatusSnapshot Snapshot() const;
  // Copies of the gateway statuses (a few per installation).
  std::vector<GatewayStatus> GatewayStatuses() const;
  // Calls `fn` for every parameter status, in no particular order, without copying the table:
  // a group at a time under the status lock, so that neither a table of thousands is copied
  // whole for one answer nor runners reporting values wait for all of it to be written out.
  // `fn` runs under that lock and must not call the manager. A parameter that appears
  // meanwhile may be left out, one that goes meanwhile is skipped. `between`, when given, is
  // called after every group without the lock (where a caller may hand on what it wrote);
  // false from it ends the visit, and then this returns false.
  bool EachParamStatus(const std::function<void(const ParamStatus&)>& fn,
                       const std::function<bool()>& between = {}) const;

  // Forgets the payload last published for a parameter, so its next value is sent again.
  void invalidatePublished(int64_t paramID);
  // Sends every value published so far again, on the topics of the current settings; called
  // after every (re)connection to the broker, so what is there is the truth again.
  void republishAll();

  ModbusLog& MbLog;

  // The values of the last day, fed by setParamOK and setParamErr.
  history::History& ValueHistory() { return history_; }
  // Listeners outside the polling engine (the discovery announcer). Set once, before the first
  // reload; both are called on runner and request threads and must not block.
  struct Hooks {
    // A read of a parameter got the device's answer (true) or none (false); parameter 0 stands
    // for all of the device's parameters at once (its gateway lost the connection). Called on
    // every read; a refusal or an undecodable answer is not reported (the device is there).
    std::function<void(int64_t deviceID, int64_t paramID, bool answered)> deviceHealth;
    // The running configuration or the base topic may have changed (after every reload).
    std::function<void()> reloaded;
  };
  void SetHooks(Hooks hooks);

  // Reports of the runners.
  void setGatewayStatus(int64_t gatewayID, uint64_t generation, bool online, const std::string& errorText) override;
  void setParamOK(int64_t deviceID, int64_t paramID, double value, bool boolValue, const std::string& text) override;
  void setParamErr(int64_t deviceID, int64_t paramID, const std::string& errorText) override;
  void setParamsSame(int64_t deviceID, std::span<const history::Reading> reads) override;
  void publishValue(const Device& dev, const Parameter& par, const std::string& payload) override;
  uint64_t publishEpoch() const override { return publishEpoch_.load(std::memory_order_acquire); }
  void appendTraffic(ModbusEntry entry) override;
  void commandEnded(int64_t gatewayID, int64_t deviceID, diag::CommandEnd how) override;

  // Bus diagnostics: counters per gateway and device, fed by the reports above.
  diag::Diagnostics& Diag() { return diag_; }
  // Gateways whose runner has reported nothing (no request, no connection attempt) for longer
  // than its schedule allows: its longest poll period plus its time-out and reconnect delay plus
  // `grace`. A runner with nothing cyclic to poll is never counted: it may rightly be silent.
  // The service watchdog is not fed while any is listed.
  std::vector<int64_t> Stalled(std::chrono::steady_clock::time_point now,
                               std::chrono::seconds grace = std::chrono::seconds(60)) const;

  // Values handed to the broker since start (publishes of a changed payload).
  uint64_t ValuesPublished() const { return publishedCount_.load(std::memory_order_relaxed); }

  // True when the topic or the payload differs from what was last handed to the broker for
  // this parameter; the new pair is remembered before the caller publishes.
  bool markPublished(int64_t paramID, const std::string& topic, const std::string& payload);

 private:
  struct CommandRoute;

  void reloadGatewayLocked(int64_t gatewayID);
  void refreshSubscriptionsLocked();
  void brokerCommand(int64_t gatewayID, int64_t paramID, const std::string& payload);
  std::shared_ptr<gwRunner> takeRunner(int64_t gatewayID);
  uint64_t newGeneration(int64_t gatewayID);
  void setGatewayStatusNow(int64_t gatewayID, bool online, const std::string& errorText);
  void describe(const Gateway& gw, const std::vector<Device>& devices);
  void dropGateway(int64_t gatewayID);
  bool isGeneration(int64_t gatewayID, uint64_t generation) const;
  static std::vector<int64_t> paramsGone(const gwRunner& old, const std::vector<Device>& now);
  void forgetHistory(const std::vector<int64_t>& paramIDs);
  static int64_t deviceOf(const gwRunner& runner, int64_t paramID);
  void countSubmitted(int64_t gatewayID, int64_t deviceID, bool queued);
  // Stops a replaced runner without waiting for it; `afterEnd` runs once it has ended.
  void retire(std::shared_ptr<gwRunner> old, std::function<void()> afterEnd = {});
  bool joinRetired(bool onlyFinished, std::chrono::steady_clock::time_point deadline);

  void gatewayDown(int64_t gatewayID);

  core::Store& store_;
  mqtt::MQTTManager& mqtt_;
  Hooks hooks_;
  const RunnerOptions options_;

  // Serializes ReloadAll, ReloadGateway, StopAll and subscription refreshes, so a gateway never
  // has a second runner that is no longer in the table. Taken before mu_, never after.
  std::mutex reloadMu_;

  // Guards runners_. Commands are queued under it (queuing never waits), so a command reaches
  // either the runner being replaced before its queue is handed over, or the new one.
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<gwRunner>> runners_;

  mutable std::shared_mutex statusMu_;
  std::unordered_map<int64_t, GatewayStatus> gwStatus_;
  std::unordered_map<int64_t, ParamStatus> parStatus_;
  std::unordered_map<int64_t, uint64_t> generation_;  // the current runner's, per gateway
  uint64_t lastGeneration_ = 0;

  struct Published {
    std::string topic;
    std::string payload;
  };
  std::atomic<uint64_t> publishEpoch_{0};  // see RunnerHost::publishEpoch
  std::mutex publishedMu_;
  std::unordered_map<int64_t, Published> published_;

  // Locks itself; fed outside statusMu_, so the two locks are never held together.
  history::History history_;
  diag::Diagnostics diag_;
  std::atomic<uint64_t> publishedCount_{0};

  // Broker handlers reach the manager through this, so a message that arrives while the
  // manager goes away finds it gone instead of freed.
  std::shared_ptr<CommandRoute> route_;

  // Replaced runners still finishing a request, each watched by a short-lived task. Kept so
  // that shutdown can wait for them: a runner must never outlive the manager it reports to.
  struct Watcher;
  std::mutex watchMu_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
};

// Local time in RFC 3339 form with whole seconds and the zone offset ("Z" for UTC).
const std::string& StatusStamp();

}  // namespace velmora::poller
