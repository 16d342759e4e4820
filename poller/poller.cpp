#include "poller/poller.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/store.h"
#include "mqtt/mqttmgr.h"
#include "mqtt/topics.h"
#include "poller/runner.h"

namespace velmora::poller {

std::string StatusStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[48];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) {
    std::snprintf(text + n, sizeof text - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return text;
}

void WriteGatewayStatus(core::JsonWriter& w, const GatewayStatus& s) {
  w.BeginObject();
  w.Key("gatewayId").Int(s.GatewayID);
  w.Key("online").Bool(s.Online);
  w.Key("error").String(s.Error);
  w.Key("updatedAt").String(s.UpdatedAt);
  w.EndObject();
}

void WriteParamStatus(core::JsonWriter& w, const ParamStatus& s) {
  w.BeginObject();
  w.Key("paramId").Int(s.ParamID);
  w.Key("deviceId").Int(s.DeviceID);
  w.Key("online").Bool(s.Online);
  w.Key("value").Real(s.Value);  // null when not finite; "text" then says which
  w.Key("boolValue").Bool(s.BoolValue);
  w.Key("text").String(s.Text);
  w.Key("error").String(s.Error);
  w.Key("updatedAt").String(s.UpdatedAt);
  w.EndObject();
}

// A replaced runner and the task that waits for it to end.
struct Manager::Watcher {
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

Manager::Manager(core::Store& store, mqtt::MQTTManager& mqtt, ModbusLog& log)
    : MbLog(log), store_(store), mqtt_(mqtt) {}

Manager::~Manager() { StopAll(); }

void Manager::ReloadAll() {
  std::lock_guard reload(reloadMu_);
  auto gateways = store_.ListGateways();
  if (!gateways) {
    core::Log("[mgr] загрузка шлюзов: " + gateways.error().text);
    return;
  }
  std::set<int64_t> present;
  for (const Gateway& g : *gateways) {
    present.insert(g.ID);
    reloadGatewayLocked(g.ID);
  }
  {
    std::lock_guard lock(mu_);
    for (auto it = runners_.begin(); it != runners_.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      it->second->stop();
      it = runners_.erase(it);
    }
  }
  refreshSubscriptionsLocked();
}

void Manager::ReloadGateway(int64_t gatewayID) {
  std::lock_guard reload(reloadMu_);
  reloadGatewayLocked(gatewayID);
}

void Manager::reloadGatewayLocked(int64_t gatewayID) {
  std::shared_ptr<gwRunner> old;
  {
    std::lock_guard lock(mu_);
    auto it = runners_.find(gatewayID);
    if (it != runners_.end()) {
      old = std::move(it->second);
      runners_.erase(it);
    }
  }
  if (old) retire(std::move(old));

  auto stored = store_.GetGateway(gatewayID);
  if (!stored) return;
  Gateway gw = *stored;
  gw.applyDefaults();

  std::vector<Device> devices;
  if (auto listed = store_.ListDevices(gatewayID)) devices = std::move(*listed);
  for (Device& d : devices) {
    d.applyDefaults();
    for (Parameter& p : d.Params) p.applyDefaults();
  }

  if (gw.Enabled) {
    auto runner = std::make_shared<gwRunner>(gw, std::move(devices), *this);
    {
      std::lock_guard lock(mu_);
      runners_[gatewayID] = runner;
    }
    runner->start();
  } else {
    setGatewayStatus(gatewayID, false, kDisabledText);
  }
  refreshSubscriptionsLocked();
}

void Manager::retire(std::shared_ptr<gwRunner> old) {
  joinRetired(true);
  old->signalStop();
  auto w = std::make_unique<Watcher>();
  w->thread = std::thread([old = std::move(old), finished = w->finished]() mutable {
    if (!old->waitEnded(std::chrono::seconds(3))) {
      core::Log("[gw " + std::to_string(old->gateway().ID) +
                "] reload: старый раннер не завершился за 3 сек (продолжаем)");
    }
    old.reset();  // joins the runner's task once its request is over
    finished->store(true);
  });
  std::lock_guard lock(watchMu_);
  watchers_.push_back(std::move(w));
}

void Manager::joinRetired(bool onlyFinished) {
  std::vector<std::unique_ptr<Watcher>> done;
  {
    std::lock_guard lock(watchMu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (!onlyFinished || (*it)->finished->load()) {
        done.push_back(std::move(*it));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w->thread.join();
}

void Manager::StopAll() {
  std::lock_guard reload(reloadMu_);
  {
    std::lock_guard lock(mu_);
    for (auto& [id, runner] : runners_) runner->stop();
    runners_.clear();
  }
  joinRetired(false);
}

void Manager::refreshSubscriptions() {
  std::lock_guard reload(reloadMu_);
  refreshSubscriptionsLocked();
}

void Manager::refreshSubscriptionsLocked() {
  std::vector<std::shared_ptr<gwRunner>> runners;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : runners_) runners.push_back(r);
  }
  const std::string base = mqtt_.BaseTopic();
  mqtt::HandlerMap table;
  for (const auto& runner : runners) {
    std::weak_ptr<gwRunner> target = runner;
    for (const Device& dev : runner->devices()) {
      Device devCopy = dev;
      devCopy.Params.clear();
      for (const Parameter& par : dev.Params) {
        if (!par.Enabled || par.Access != "rw") continue;
        std::string topic = mqtt::fullCmdTopic(base, dev, par);
        if (topic.empty()) continue;
        table[topic] = [target, devCopy, par](const mqtt::Message& m) {
          if (auto r = target.lock()) r->enqueue(writeCmd{devCopy, par, m.payload});
        };
      }
    }
  }
  mqtt_.SetSubscriptions(std::move(table));
}

Status Manager::Command(int64_t paramID, const std::string& payload) {
  auto par = store_.GetParam(paramID);
  if (!par) return Fail(kErrParamNotFound, ErrorKind::NotFound);
  par->applyDefaults();
  if (par->Access != "rw") return Fail(kErrReadOnly);
  auto dev = store_.GetDevice(par->DeviceID);
  if (!dev) return Fail(kErrDeviceNotFound, ErrorKind::NotFound);
  dev->applyDefaults();
  dev->Params.clear();
  std::shared_ptr<gwRunner> runner;
  {
    std::lock_guard lock(mu_);
    auto it = runners_.find(dev->GatewayID);
    if (it != runners_.end()) runner = it->second;
  }
  if (!runner) return Fail(kErrGatewayNotRunning);
  runner->enqueue(writeCmd{std::move(*dev), std::move(*par), payload});
  return {};
}

StatusSnapshot Manager::Snapshot() const {
  StatusSnapshot out;
  std::shared_lock lock(statusMu_);
  out.gateways.reserve(gwStatus_.size());
  out.params.reserve(parStatus_.size());
  for (const auto& [id, s] : gwStatus_) out.gateways.push_back(s);
  for (const auto& [id, s] : parStatus_) out.params.push_back(s);
  return out;
}

void Manager::setGatewayStatus(int64_t gatewayID, bool online, const std::string& errorText) {
  std::unique_lock lock(statusMu_);
  gwStatus_[gatewayID] = GatewayStatus{gatewayID, online, errorText, StatusStamp()};
}

void Manager::setParamOK(int64_t deviceID, int64_t paramID, double value, bool boolValue, const std::string& text) {
  std::unique_lock lock(statusMu_);
  parStatus_[paramID] = ParamStatus{paramID, deviceID, true, value, boolValue, text, "", StatusStamp()};
}

void Manager::setParamErr(int64_t deviceID, int64_t paramID, const std::string& errorText) {
  std::unique_lock lock(statusMu_);
  ParamStatus& s = parStatus_[paramID];
  s.ParamID = paramID;
  s.DeviceID = deviceID;
  s.Online = false;
  s.Error = errorText;
  s.UpdatedAt = StatusStamp();
}

bool Manager::markPublished(int64_t paramID, const std::string& payload) {
  std::lock_guard lock(publishedMu_);
  auto [it, inserted] = published_.try_emplace(paramID, payload);
  if (inserted) return true;
  if (it->second == payload) return false;
  it->second = payload;
  return true;
}

void Manager::invalidatePublished(int64_t paramID) {
  std::lock_guard lock(publishedMu_);
  published_.erase(paramID);
}

}  // namespace velmora::poller
