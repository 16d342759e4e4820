/*
 * Runs one poller per gateway and keeps the state they share. Manager holds a gwRunner per
 * enabled, valid gateway in runners_ under mu_. Reloads, serialized by reloadMu_, replace a
 * runner, carry its queued commands to the successor and retire the old one on a watcher thread.
 * Readings, errors and traffic arrive through the setParam*, setGatewayStatus, appendTraffic and
 * publishValue methods, which update status tables under statusMu_, diagnostics, history, the
 * traffic log and MQTT. A per-gateway generation number lets status reports from a replaced runner
 * be ignored. Write commands from the broker or Submit are queued on the gateway's current runner.
 */
#include "poller/poller.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/bridgeid.h"
#include "core/json.h"
#include "core/log.h"
#include "core/store.h"
#include "core/threadname.h"
#include "core/validate.h"
#include "mqtt/mqttmgr.h"
#include "mqtt/topics.h"
#include "poller/devhealth.h"
#include "poller/runner.h"

namespace velmora::poller {

// Formatted once a second per thread: a runner stamps every value it reads.
const std::string& StatusStamp() {
  // Thread-local, so threads never share the cache. The returned reference changes on the same
  // thread's first call in a later second, so callers copy it.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now == cachedAt) return cached;
  std::tm local{};
  localtime_r(&now, &local);
  char text[48];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is seconds east of UTC. Example: -12600 gives sign '-', 12600/3600 = 3 and
  // (12600%3600)/60 = 30, so "-03:30". An offset of 0 gives "Z".
  long off = local.tm_gmtoff;
  if (off == 0) {
    std::snprintf(text + n, sizeof text - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  cached = text;
  cachedAt = now;
  return cached;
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
  w.Key("valueAt").String(s.ValueAt);
  w.EndObject();
}

// A replaced runner and the task that waits for it to end.
struct Manager::Watcher {
  // Shared with the watcher thread's lambda, so joinRetired can test for the end without joining.
  // The jthread joins when the Watcher is destroyed.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

struct Manager::CommandRoute {
  std::mutex mu;
  // The manager owns the route, while MQTT callbacks hold only a weak pointer. Clearing mgr under
  // mu means a running callback finishes before teardown goes on, and a later one sees null.
  Manager* mgr = nullptr;
};

Manager::Manager(core::Store& store, mqtt::MQTTManager& mqtt, ModbusLog& log, RunnerOptions options)
    : MbLog(log), store_(store), mqtt_(mqtt), options_(std::move(options)), route_(std::make_shared<CommandRoute>()) {
  route_->mgr = this;
  // The weak capture means a callback arriving after the manager is gone does nothing.
  mqtt_.SetOnConnected([route = std::weak_ptr<CommandRoute>(route_)] {
    auto r = route.lock();
    if (!r) return;
    std::lock_guard lock(r->mu);
    if (r->mgr) r->mgr->republishAll();
  });
}

void Manager::SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

Manager::~Manager() {
  {
    // Cleared before StopAll, so no broker callback can enter the manager during or after
    // teardown.
    std::lock_guard lock(route_->mu);
    route_->mgr = nullptr;
  }
  StopAll();
}

void Manager::ReloadAll() {
  std::lock_guard reload(reloadMu_);
  auto gateways = store_.ListGateways();
  // If the gateway list cannot be read, nothing is reloaded or dropped.
  if (!gateways) {
    core::Log("[mgr] загрузка шлюзов: " + gateways.error().text);
    return;
  }
  std::set<int64_t> present;
  for (const Gateway& g : *gateways) {
    present.insert(g.ID);
    reloadGatewayLocked(g.ID);
  }
  std::vector<int64_t> gone;
  {
    std::lock_guard lock(mu_);
    // Ids are collected under mu_ and dropped afterwards. dropGateway takes mu_ itself, and
    // std::mutex is not recursive.
    for (const auto& [id, runner] : runners_) {
      if (!present.contains(id)) gone.push_back(id);
    }
  }
  for (int64_t id : gone) dropGateway(id);
  refreshSubscriptionsLocked();
}

void Manager::ReloadGateway(int64_t gatewayID) {
  std::lock_guard reload(reloadMu_);
  reloadGatewayLocked(gatewayID);
}

std::shared_ptr<gwRunner> Manager::takeRunner(int64_t gatewayID) {
  std::lock_guard lock(mu_);
  auto it = runners_.find(gatewayID);
  if (it == runners_.end()) return nullptr;
  std::shared_ptr<gwRunner> old = std::move(it->second);
  runners_.erase(it);
  return old;
}

// The counter is global, so each call yields a fresh number. Example: with lastGeneration_ 7 the
// gateway gets 8, and a runner still holding 7 fails the checks in setGatewayStatus and
// isGeneration.
uint64_t Manager::newGeneration(int64_t gatewayID) {
  std::unique_lock lock(statusMu_);
  generation_[gatewayID] = ++lastGeneration_;
  return lastGeneration_;
}

void Manager::reloadGatewayLocked(int64_t gatewayID) {
  // Called with reloadMu_ held, as both ReloadAll and ReloadGateway do. A gateway missing from the
  // store is dropped.
  auto stored = store_.GetGateway(gatewayID);
  if (!stored) {
    dropGateway(gatewayID);
    return;
  }
  Gateway gw = *stored;
  gw.applyDefaults();

  // A device list that cannot be read is not an empty one: polling a part of the gateway as if
  // it were all of it would hide the damage.
  auto listed = store_.ListDevices(gatewayID);
  // When listing fails, the empty list is never run: usable below carries the list error instead.
  std::vector<Device> devices = listed ? std::move(*listed) : std::vector<Device>{};
  for (Device& d : devices) {
    d.applyDefaults();
    for (Parameter& p : d.Params) p.applyDefaults();
  }

  describe(gw, devices);
  Status usable = listed ? core::ValidateGateway(gw) : Status(std::unexpected(listed.error()));
  // The generation is taken before any runner changes, so the old runner's status writes are
  // refused from here on.
  const uint64_t generation = newGeneration(gatewayID);
  if (!gw.Enabled || !usable) {
    if (auto old = takeRunner(gatewayID)) retire(std::move(old));
    if (!usable) core::Log("[gw " + std::to_string(gatewayID) + "] не запускается: " + usable.error().text);
    // setGatewayStatusNow skips the generation check, so this status is written even though the
    // generation has just moved. kDisabledText is used when the gateway is valid but disabled.
    setGatewayStatusNow(gatewayID, false, usable ? kDisabledText : "не запускается: " + usable.error().text);
    refreshSubscriptionsLocked();
    return;
  }

  auto runner = std::make_shared<gwRunner>(gw, std::move(devices), *this, options_, generation);
  std::shared_ptr<gwRunner> old;
  {
    std::lock_guard lock(mu_);
    auto it = runners_.find(gatewayID);
    if (it != runners_.end()) {
      old = std::move(it->second);
      // The old runner's queued commands move to the new runner instead of being dropped with it.
      runner->adopt(old->takeQueued());
    }
    runners_[gatewayID] = runner;
  }
  if (old) {
    // Shared by both forget calls. The history is dropped now and again once the old runner has
    // ended, since a read it still had under way may record after the first forget.
    auto gone = std::make_shared<std::vector<int64_t>>(paramsGone(*old, runner->devices()));
    forgetHistory(*gone);
    retire(old, [this, gone] { forgetHistory(*gone); });
  }
  runner->start(std::move(old));
  refreshSubscriptionsLocked();
}

// A gateway is stalled when it was last heard longer ago than its longest cyclic poll period plus
// timeout, reconnect delay and grace. Example: 10 s + 1000 ms + 5000 ms + 30 s allows 46 s. A
// gateway with no cyclic items or never heard is not reported.
std::vector<int64_t> Manager::Stalled(std::chrono::steady_clock::time_point now, std::chrono::seconds grace) const {
  std::vector<std::shared_ptr<gwRunner>> runners;
  {
    std::lock_guard lock(mu_);
    // Copies the pointers so the rest runs without holding mu_.
    for (const auto& [id, r] : runners_) runners.push_back(r);
  }
  std::vector<int64_t> stalled;
  for (const auto& runner : runners) {
    std::vector<pollItem> once, cyclic;
    buildPollLists(runner->devices(), once, cyclic);
    if (cyclic.empty()) continue;
    int longest = 0;
    for (const pollItem& it : cyclic) longest = std::max(longest, it.pollSec);
    const Gateway& gw = runner->gateway();
    const auto allowed = std::chrono::seconds(longest) + std::chrono::milliseconds(gw.TimeoutMs) +
                         std::chrono::milliseconds(std::max(gw.ReconnectMs, 0)) + grace;
    auto heard = diag_.LastHeard(gw.ID);
    if (heard && now - *heard > allowed) stalled.push_back(gw.ID);
  }
  return stalled;
}

// A deleted gateway: its runner retired, its bus figures and the history of its parameters
// dropped. Its last status stays, and the old runner no longer writes it. A request the old
// runner still had on the line may report after that, so the records are dropped again once
// it has ended, unless the id has been given to a new gateway meanwhile.
void Manager::dropGateway(int64_t gatewayID) {
  // Moving the generation first makes the old runner's later status reports fail the check.
  const uint64_t generation = newGeneration(gatewayID);
  diag_.Forget(gatewayID);
  auto old = takeRunner(gatewayID);
  // With no runner, only the diagnostics are forgotten.
  if (!old) return;
  auto gone = std::make_shared<std::vector<int64_t>>(paramsGone(*old, {}));
  forgetHistory(*gone);
  retire(std::move(old), [this, gatewayID, generation, gone] {
    // A newer generation means a reload has since given this id to a new gateway, whose records
    // are left alone.
    if (!isGeneration(gatewayID, generation)) return;
    diag_.Forget(gatewayID);
    forgetHistory(*gone);
  });
}

bool Manager::isGeneration(int64_t gatewayID, uint64_t generation) const {
  std::shared_lock lock(statusMu_);
  auto it = generation_.find(gatewayID);
  return it != generation_.end() && it->second == generation;
}

// The parameters the gateway no longer has (deleted with their device, moved away or deleted
// while the gateway ran): their history goes with them.
std::vector<int64_t> Manager::paramsGone(const gwRunner& old, const std::vector<Device>& now) {
  // With an empty list, as dropGateway passes, every parameter of the old runner counts as gone.
  std::unordered_set<int64_t> kept;
  for (const Device& d : now) {
    for (const Parameter& p : d.Params) kept.insert(p.ID);
  }
  std::vector<int64_t> gone;
  for (const Device& d : old.devices()) {
    for (const Parameter& p : d.Params) {
      if (!kept.contains(p.ID)) gone.push_back(p.ID);
    }
  }
  return gone;
}

void Manager::forgetHistory(const std::vector<int64_t>& paramIDs) {
  for (int64_t id : paramIDs) history_.Forget(id);
}

void Manager::describe(const Gateway& gw, const std::vector<Device>& devices) {
  std::vector<diag::Diagnostics::DeviceName> names;
  names.reserve(devices.size());
  for (const Device& d : devices) names.push_back({d.ID, d.Name});
  // Serial lines and RTU over TCP carry one request at a time: their busy share says how
  // much room is left on the line. A Modbus TCP device serves each connection on its own.
  diag_.Describe(gw.ID, gw.Name, gw.ConnType != ConnKind::TcpNative, names);
}

void Manager::retire(std::shared_ptr<gwRunner> old, std::function<void()> afterEnd) {
  // Only finished watchers are taken, so the unlimited deadline never causes a wait here.
  joinRetired(true, std::chrono::steady_clock::time_point::max());
  old->signalStop();
  auto w = std::make_unique<Watcher>();
  w->thread = std::jthread([old = std::move(old), afterEnd = std::move(afterEnd), finished = w->finished]() mutable {
    core::NameThread("retire " + std::to_string(old->gateway().ID));
    // A runner that has not ended after 3 s is only logged; the watcher goes on.
    if (!old->waitEnded(std::chrono::seconds(3))) {
      core::Log("[gw " + std::to_string(old->gateway().ID) +
                "] reload: старый раннер не завершился за 3 сек (продолжаем)");
    }
    old.reset();  // joins the runner's task once its request is over (unless its successor holds it)
    if (afterEnd) afterEnd();
    // Set last, so a watcher counts as finished only after afterEnd has run.
    finished->store(true);
  });
  std::lock_guard lock(watchMu_);
  watchers_.push_back(std::move(w));
}

// With onlyFinished false, every watcher is taken and waited for in 10 ms steps against one shared
// deadline. Any still running go back to the list and make the result false.
bool Manager::joinRetired(bool onlyFinished, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::unique_ptr<Watcher>> done;
  bool all = true;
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
  for (auto& w : done) {
    while (!w->finished->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (w->finished->load()) {
      w->thread.join();
    } else {
      all = false;
      std::lock_guard lock(watchMu_);
      watchers_.push_back(std::move(w));  // still busy: kept for a later wait
    }
  }
  return all;
}

bool Manager::StopAll(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  // No limit, or one above a year, means no deadline, which keeps now + limit from overflowing.
  const auto deadline = limit == std::chrono::milliseconds::max() || limit > std::chrono::hours(24 * 365)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  // Holding reloadMu_ keeps a reload from starting a runner while stopping. After the swap,
  // runners_ is empty.
  std::lock_guard reload(reloadMu_);
  std::map<int64_t, std::shared_ptr<gwRunner>> runners;
  {
    std::lock_guard lock(mu_);
    runners.swap(runners_);
  }
  // All are signalled first, so silent slaves cost one time-out in all, not one each.
  for (auto& [id, runner] : runners) runner->signalStop();
  bool all = true;
  for (auto& [id, runner] : runners) {
    while (!runner->waitEnded(std::chrono::milliseconds(20))) {
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // A last check with no wait, since the loop may have stopped on the deadline.
    if (!runner->waitEnded(std::chrono::milliseconds(0))) {
      all = false;
      retire(std::move(runner));  // kept alive and watched; the caller must not destroy the manager
    }
  }
  // Also waits for runners retired earlier by reloads.
  return joinRetired(false, deadline) && all;
}

void Manager::refreshSubscriptions() {
  std::lock_guard reload(reloadMu_);
  refreshSubscriptionsLocked();
}

// Rebuilds the whole handler table from the current runners. A handler is added only for enabled
// read-write parameters with a writable register and a command topic outside the status tree.
void Manager::refreshSubscriptionsLocked() {
  std::vector<std::shared_ptr<gwRunner>> runners;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : runners_) runners.push_back(r);
  }
  const std::string base = mqtt_.BaseTopic();
  mqtt::HandlerMap table;
  std::weak_ptr<CommandRoute> route = route_;
  for (const auto& runner : runners) {
    const int64_t gatewayID = runner->gateway().ID;
    for (const Device& dev : runner->devices()) {
      for (const Parameter& par : dev.Params) {
        if (!par.Enabled || par.Access != AccessKind::RW || !writableRegister(par)) continue;
        if (core::InStatusTree(mqtt::relCmdTopic(dev, par))) continue;
        std::string topic = mqtt::fullCmdTopic(base, dev, par);
        if (topic.empty()) continue;
        // Captures ids rather than the runner, so a command is routed at arrival time to whichever
        // runner then holds the gateway.
        table[topic] = [route, gatewayID, paramID = par.ID](const mqtt::Message& m) {
          auto r = route.lock();
          if (!r) return;
          std::lock_guard lock(r->mu);
          if (r->mgr) r->mgr->brokerCommand(gatewayID, paramID, m.payload);
        };
      }
    }
  }
  mqtt_.SetSubscriptions(std::move(table));
  publishEpoch_.fetch_add(1, std::memory_order_acq_rel);  // the base topic may be new
  if (hooks_.reloaded) hooks_.reloaded();
}

void Manager::brokerCommand(int64_t gatewayID, int64_t paramID, const std::string& payload) {
  // No ticket is attached, so nobody waits on the outcome of a broker command.
  writeCmd cmd{paramID, payload, std::chrono::steady_clock::now(), nullptr};
  int64_t deviceID = 0;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    auto it = runners_.find(gatewayID);
    if (it == runners_.end()) {
      core::Log("[mgr] команда для параметра " + std::to_string(paramID) + " отклонена: " + kErrGatewayNotRunning);
    } else {
      deviceID = deviceOf(*it->second, paramID);
      queued = static_cast<bool>(it->second->enqueue(std::move(cmd)));  // a refusal is logged by the runner
    }
  }
  // Counted after mu_ is released. deviceID stays 0 when the gateway or parameter is not found.
  countSubmitted(gatewayID, deviceID, queued);
}

// Counted once the runner table's lock is released (no lock is taken inside another).
void Manager::countSubmitted(int64_t gatewayID, int64_t deviceID, bool queued) {
  if (queued) {
    diag_.CommandQueued(gatewayID, deviceID);
  } else {
    diag_.CommandEnded(gatewayID, deviceID, diag::CommandEnd::Refused, false);
  }
}

Result<Manager::Submitted> Manager::Submit(int64_t paramID, const std::string& payload) {
  // Checks run in order: the parameter exists, it is read-write, its register is writable, and its
  // device has a gateway.
  auto par = store_.GetParam(paramID);
  if (!par) return Fail(kErrParamNotFound, ErrorKind::NotFound);
  par->applyDefaults();
  if (par->Access != AccessKind::RW) return Fail(kErrReadOnly);
  if (!writableRegister(*par)) return Fail(kErrNotWritable, ErrorKind::Rejected);
  auto gatewayID = store_.DeviceGateway(par->DeviceID);
  if (!gatewayID) return Fail(kErrDeviceNotFound, ErrorKind::NotFound);

  auto ticket = std::make_shared<CommandTicket>();
  writeCmd cmd{paramID, payload, std::chrono::steady_clock::now(), ticket};
  Status queued;
  std::chrono::milliseconds timeout(0);
  {
    std::lock_guard lock(mu_);
    auto it = runners_.find(*gatewayID);
    if (it == runners_.end()) {
      queued = Fail(kErrGatewayNotRunning);
    } else {
      queued = it->second->enqueue(std::move(cmd));
      timeout = std::chrono::milliseconds(it->second->gateway().TimeoutMs);
    }
  }
  countSubmitted(*gatewayID, par->DeviceID, static_cast<bool>(queued));
  if (!queued) return std::unexpected(queued.error());
  // A queued command is written or dropped within its lifetime, plus one request that may be
  // on the line when it comes due; once claimed, a masked write takes two requests.
  const std::chrono::milliseconds margin(1000);
  // Example: commandTTL 10 s and TimeoutMs 1000 give 12 s to wait in the queue and 3 s to write
  // once claimed.
  return Submitted{ticket, options_.commandTTL + timeout + margin, 2 * timeout + margin};
}

Status Manager::Command(int64_t paramID, const std::string& payload) {
  auto sent = Submit(paramID, payload);
  if (!sent) return std::unexpected(sent.error());
  // Blocks the caller until the ticket reports, within the two limits from Submit.
  return sent->ticket->wait(sent->queued, sent->writing);
}

StatusSnapshot Manager::Snapshot() const {
  StatusSnapshot out;
  // One shared lock over both copies, so gateways and parameters come from the same moment.
  std::shared_lock lock(statusMu_);
  out.gateways.reserve(gwStatus_.size());
  out.params.reserve(parStatus_.size());
  for (const auto& [id, s] : gwStatus_) out.gateways.push_back(s);
  for (const auto& [id, s] : parStatus_) out.params.push_back(s);
  return out;
}

std::vector<GatewayStatus> Manager::GatewayStatuses() const {
  std::shared_lock lock(statusMu_);
  std::vector<GatewayStatus> out;
  out.reserve(gwStatus_.size());
  for (const auto& [id, s] : gwStatus_) out.push_back(s);
  return out;
}

bool Manager::EachParamStatus(const std::function<void(const ParamStatus&)>& fn,
                              const std::function<bool()>& between) const {
  // Ids first, so that the groups can let go of the lock in between: an insertion may rehash
  // the table and would invalidate any iterator kept across.
  std::vector<int64_t> ids;
  {
    std::shared_lock lock(statusMu_);
    ids.reserve(parStatus_.size());
    for (const auto& [id, s] : parStatus_) ids.push_back(id);
  }
  // Example: 130 ids run as groups 0–63, 64–127 and 128–129, with between called after each. Ids
  // removed meanwhile are skipped, and ids added after the first pass are not visited.
  constexpr size_t kGroup = 64;
  for (size_t from = 0; from < ids.size(); from += kGroup) {
    const size_t to = std::min(ids.size(), from + kGroup);
    {
      std::shared_lock lock(statusMu_);
      for (size_t i = from; i < to; ++i) {
        if (auto it = parStatus_.find(ids[i]); it != parStatus_.end()) fn(it->second);
      }
    }
    // A false from between stops the walk, and the method returns false.
    if (between && !between()) return false;
  }
  return true;
}

void Manager::setGatewayStatus(int64_t gatewayID, uint64_t generation, bool online, const std::string& errorText) {
  {
    std::unique_lock lock(statusMu_);
    auto it = generation_.find(gatewayID);
    // A gateway with no generation recorded is written anyway.
    if (it != generation_.end() && it->second != generation) return;  // a replaced or stopped runner
    gwStatus_[gatewayID] = GatewayStatus{gatewayID, online, errorText, StatusStamp()};
  }
  diag_.GatewayState(gatewayID, online);
  // Diagnostics and device health follow only a status that was actually written.
  if (!online) gatewayDown(gatewayID);
}

// Every device of a gateway that lost its connection is unreachable, whatever it last answered.
void Manager::gatewayDown(int64_t gatewayID) {
  if (!hooks_.deviceHealth) return;
  std::shared_ptr<gwRunner> runner;
  {
    std::lock_guard lock(mu_);
    auto it = runners_.find(gatewayID);
    if (it != runners_.end()) runner = it->second;
  }
  if (!runner) return;
  // Each device is reported with parameter id 0, since no single parameter is meant.
  for (const Device& dev : runner->devices()) hooks_.deviceHealth(dev.ID, 0, false);
}

void Manager::setGatewayStatusNow(int64_t gatewayID, bool online, const std::string& errorText) {
  std::unique_lock lock(statusMu_);
  gwStatus_[gatewayID] = GatewayStatus{gatewayID, online, errorText, StatusStamp()};
}

// Fields are assigned in place, so a parameter read again and again reuses its strings.
void Manager::setParamOK(int64_t deviceID, int64_t paramID, double value, bool boolValue, const std::string& text) {
  // The history is recorded before statusMu_ is taken. The health hook below runs after unlocking,
  // so it never runs under statusMu_.
  history_.Record(paramID, value);
  const std::string& now = StatusStamp();
  std::unique_lock lock(statusMu_);
  ParamStatus& s = parStatus_[paramID];
  s.ParamID = paramID;
  s.DeviceID = deviceID;
  s.Online = true;
  s.Value = value;
  s.BoolValue = boolValue;
  s.Text = text;
  s.Error.clear();
  s.UpdatedAt = now;
  s.ValueAt = now;
  lock.unlock();
  if (hooks_.deviceHealth) hooks_.deviceHealth(deviceID, paramID, true);
}

// The values are unchanged, so only device and times are refreshed; Online, Value and Text keep
// what they held.
void Manager::setParamsSame(int64_t deviceID, std::span<const history::Reading> reads) {
  history_.Record(reads);
  const std::string& now = StatusStamp();
  std::unique_lock lock(statusMu_);
  for (const history::Reading& r : reads) {
    ParamStatus& s = parStatus_[r.paramID];
    s.DeviceID = deviceID;
    s.UpdatedAt = now;
    s.ValueAt = now;
  }
}

void Manager::setParamErr(int64_t deviceID, int64_t paramID, const std::string& errorText) {
  // The history gets a gap. Value and ValueAt are left alone, so the last good value and its time
  // stay visible next to the error.
  history_.RecordGap(paramID);
  std::unique_lock lock(statusMu_);
  ParamStatus& s = parStatus_[paramID];
  s.ParamID = paramID;
  s.DeviceID = deviceID;
  s.Online = false;
  s.Error = errorText;
  s.UpdatedAt = StatusStamp();
  lock.unlock();
  // Devices are marked unhealthy only for errors DeviceSilent accepts, not for every failed read.
  if (hooks_.deviceHealth && DeviceSilent(errorText)) hooks_.deviceHealth(deviceID, paramID, false);
}

void Manager::appendTraffic(ModbusEntry entry) {
  // A command that expired in the queue is logged as a write but never went on the line.
  const bool onLine = !(entry.Op == "write" && entry.Err == kErrExpired);
  if (onLine) {
    diag_.Request({entry.GatewayID, entry.DeviceID, entry.OK, entry.Err, entry.DurMs, entry.LagMs},
                  std::chrono::steady_clock::now());
  }
  // Expired commands still reach the traffic log, even though they are kept out of the bus
  // diagnostics.
  MbLog.Append(std::move(entry));
}

void Manager::commandEnded(int64_t gatewayID, int64_t deviceID, diag::CommandEnd how) {
  diag_.CommandEnded(gatewayID, deviceID, how, true);
}

int64_t Manager::deviceOf(const gwRunner& runner, int64_t paramID) {
  for (const Device& dev : runner.devices()) {
    for (const Parameter& par : dev.Params) {
      if (par.ID == paramID) return dev.ID;
    }
  }
  // 0 when no device of the runner has the parameter.
  return 0;
}

void Manager::publishValue(const Device& dev, const Parameter& par, const std::string& payload) {
  if (core::InStatusTree(mqtt::relTopic(dev, par))) return;  // the bridges' availability tree
  std::string topic = mqtt::fullTopic(mqtt_.BaseTopic(), dev, par);
  if (topic.empty()) return;
  // Skips a value whose topic and payload equal what was last handed over.
  if (!markPublished(par.ID, topic, payload)) return;
  if (!mqtt_.Publish(topic, payload, par.retain())) {
    // Not handed over (no connection, or a burst beyond the outbox): the next read tries again
    // instead of taking the value for published.
    invalidatePublished(par.ID);
    return;
  }
  publishedCount_.fetch_add(1, std::memory_order_relaxed);
}

bool Manager::markPublished(int64_t paramID, const std::string& topic, const std::string& payload) {
  std::lock_guard lock(publishedMu_);
  // Returns true when a publish is needed. The first value for a parameter, or a new topic or
  // payload, is recorded and returns true; an identical pair returns false.
  auto [it, inserted] = published_.try_emplace(paramID, Published{topic, payload});
  if (inserted) return true;
  if (it->second.topic == topic && it->second.payload == payload) return false;
  it->second = Published{topic, payload};
  return true;
}

void Manager::invalidatePublished(int64_t paramID) {
  std::lock_guard lock(publishedMu_);
  // Bumping the epoch marks that published state has changed.
  published_.erase(paramID);
  publishEpoch_.fetch_add(1, std::memory_order_acq_rel);
}

// Runs when MQTT connects. It resends the last payload of each parameter with a record, on a topic
// recomputed from the current base topic, and stores that topic so the next identical value is not
// sent again.
void Manager::republishAll() {
  std::vector<std::shared_ptr<gwRunner>> runners;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : runners_) runners.push_back(r);
  }
  const std::string base = mqtt_.BaseTopic();
  struct Message {
    std::string topic, payload;
    bool retain;
  };
  std::vector<Message> out;
  {
    std::lock_guard lock(publishedMu_);
    for (const auto& runner : runners) {
      for (const Device& dev : runner->devices()) {
        for (const Parameter& par : dev.Params) {
          auto it = published_.find(par.ID);
          if (it == published_.end()) continue;
          std::string topic = mqtt::fullTopic(base, dev, par);
          if (topic.empty()) continue;
          it->second.topic = topic;
          out.push_back({std::move(topic), it->second.payload, par.retain()});
        }
      }
    }
  }
  // Sent outside publishedMu_. A failed publish here is not retried, and its record is kept.
  for (const Message& m : out) mqtt_.Publish(m.topic, m.payload, m.retain);
}

}  // namespace velmora::poller
