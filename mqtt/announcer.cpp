/*
 * Runs one worker thread that sleeps on a condition variable until a hook sets a flag, then makes
 * a pass. A pass reloads the inventory when asked, sets the subscriptions, computes the wanted
 * retained messages and publishes the differences from what was last sent. The hooks touch only
 * fields under mu_ and then notify. inventory_, sent_, heldStrays_ and listening_ are touched only
 * by the thread.
 */
#include "mqtt/announcer.h"

#include <utility>

#include "core/log.h"
#include "core/threadname.h"
#include "mqtt/availability.h"

namespace velmora::mqtt {

Announcer::Announcer(MQTTManager& mqtt, InventoryLoader load, std::string version)
    : mqtt_(mqtt), load_(std::move(load)), version_(std::move(version)) {
  // reload_ starts true, so the thread's first pass runs at once and loads the inventory.
  mqtt_.SetOnServiceConnected([this] { onConnected(); });
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Announcer::~Announcer() { Stop(); }

void Announcer::Stop() {
  // The manager's hooks and subscriptions are cleared before the thread is stopped and joined. The
  // joinable check lets Stop run again from the destructor.
  mqtt_.SetOnServiceConnected({});
  mqtt_.SetServiceSubscriptions({});
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Announcer::ConfigChanged() {
  {
    std::lock_guard lock(mu_);
    reload_ = true;
  }
  wake_.notify_all();
}

void Announcer::DeviceHealth(int64_t deviceID, int64_t paramID, bool answered) {
  {
    std::lock_guard lock(mu_);
    std::map<int64_t, bool>& reads = reads_[deviceID];
    bool changed = false;
    if (paramID == 0) {
      // Parameter 0 sets every known parameter: with reads {1: true, 2: true}, a failure for 0
      // sets both to false and counts as a change. With nothing known yet, the outcome is stored
      // under id 0.
      for (auto& [id, last] : reads) changed |= std::exchange(last, answered) != answered;
      if (reads.empty()) changed = reads.emplace(0, answered).second;
    } else {
      auto [it, added] = reads.try_emplace(paramID, answered);
      // A parameter seen for the first time always counts as a change.
      changed = added || std::exchange(it->second, answered) != answered;
    }
    // Repeating the same outcome returns without waking the thread.
    if (!changed) return;
    dirty_ = true;
  }
  wake_.notify_all();
}


void Announcer::onConnected() {
  {
    std::lock_guard lock(mu_);
    resend_ = true;
    reload_ = true;  // the settings may be new: a connection follows every Apply
  }
  wake_.notify_all();
}

// Home Assistant's birth message asks for everything again; a config of ours that is not
// wanted (left by an earlier run) is noted for removal.
void Announcer::onMessage(const Message& m) {
  {
    std::lock_guard lock(mu_);
    // Only an "online" payload on Home Assistant's status topic asks for a full resend.
    if (m.topic.ends_with("/status")) {
      if (m.payload != kOnline) return;
      resend_ = true;
    } else {
      // An empty payload is a removal, and a wanted topic is ours to keep; neither is a stray.
      if (m.payload.empty() || wanted_.contains(m.topic)) return;
      strays_.insert(m.topic);
    }
  }
  wake_.notify_all();
}

void Announcer::run(std::stop_token stop) {
  core::NameThread("mqtt discovery");
  while (true) {
    bool reload, resend;
    std::set<std::string> strays;
    {
      std::unique_lock lock(mu_);
      // The wait also ends on a stop request. dirty_ alone gives a pass with neither a reload nor
      // a resend.
      wake_.wait(lock, stop, [&] { return reload_ || resend_ || dirty_ || !strays_.empty(); });
      if (stop.stop_requested()) return;
      reload = reload_;
      resend = resend_;
      // The strays are taken out under the lock, so hooks can add new ones during the pass.
      strays.swap(strays_);
      reload_ = resend_ = dirty_ = false;
    }
    pass(reload, resend, std::move(strays));
  }
}

Announcer::Retained Announcer::wantedFor(const BridgeInfo& info) {
  Retained wanted;
  if (!info.enabled || !info.discovery) return wanted;
  DiscoveryContext ctx{info.discoveryPrefix, info.base, info.bridgeID, version_};
  Announcement bridge = BridgeConfig(ctx);
  wanted[bridge.topic] = bridge.payload;
  std::unordered_map<int64_t, std::map<int64_t, bool>> reads;
  {
    std::lock_guard lock(mu_);
    // A copy is taken, so health hooks are not blocked while the configs are built.
    reads = reads_;
  }
  for (const InventoryDevice& item : inventory_) {
    bool any = false;
    for (const Parameter& p : item.device.Params) {
      if (!p.Enabled) continue;
      Announcement a = ParamConfig(ctx, item.device, item.maker, p);
      wanted[a.topic] = std::move(a.payload);
      any = true;
    }
    auto r = reads.find(item.device.ID);
    std::optional<bool> up = r == reads.end() ? std::nullopt : DeviceOnline(item.device, r->second);
    // A status is published only for a device with an enabled parameter whose availability is
    // known.
    if (any && up) wanted[DeviceStatusTopic(info.base, info.bridgeID, item.device.ID)] = *up ? kOnline : kOffline;
  }
  return wanted;
}

// Subscribes Home Assistant's status topic and our own config tree while discovery is on.
void Announcer::listen(const BridgeInfo& info) {
  const bool on = info.enabled && info.discovery;
  DiscoveryContext ctx{info.discoveryPrefix, info.base, info.bridgeID, version_};
  // The key is empty when discovery is off. An unchanged key keeps the subscriptions in place; a
  // change replaces them, and an empty table drops them.
  std::string key = on ? ctx.prefix + "\n" + ctx.bridgeID : "";
  if (key == listening_) return;
  listening_ = key;
  HandlerMap table;
  if (on) {
    auto handler = [this](const Message& m) { onMessage(m); };
    table[HomeAssistantStatusTopic(ctx)] = handler;
    table[ConfigFilter(ctx)] = handler;
  }
  mqtt_.SetServiceSubscriptions(std::move(table));
}

void Announcer::pass(bool reload, bool resend, std::set<std::string> strays) {
  if (reload && load_) {
    auto loaded = load_();
    if (loaded) {
      // A failed load keeps the previous inventory.
      inventory_ = std::move(*loaded);
    } else {
      core::Log("[mqtt] discovery: конфигурация не читается: " + loaded.error().text);
    }
  }
  const BridgeInfo info = mqtt_.Bridge();
  listen(info);
  Retained wanted = wantedFor(info);
  {
    std::lock_guard lock(mu_);
    wanted_ = wanted;
  }
  // Strays are held until a pass runs while online.
  heldStrays_.merge(strays);
  // Sent while offline, a message would be lost and yet counted as there: wait for the
  // connection, whose hook asks for everything again.
  if (mqtt_.Status().state != "online") return;
  // Anything sent before and no longer wanted is cleared with an empty retained message, such as a
  // disabled parameter's config.
  for (const auto& [topic, payload] : sent_) {
    if (!wanted.contains(topic)) mqtt_.Publish(topic, "", true);
  }
  for (const std::string& topic : heldStrays_) {
    // Strays already in sent_ were handled by the loop above.
    if (!wanted.contains(topic) && !sent_.contains(topic)) mqtt_.Publish(topic, "", true);
  }
  heldStrays_.clear();
  for (const auto& [topic, payload] : wanted) {
    auto it = sent_.find(topic);
    // A resend publishes everything; otherwise only new or changed payloads are published.
    if (resend || it == sent_.end() || it->second != payload) mqtt_.Publish(topic, payload, true);
  }
  // sent_ changes only in an online pass, so anything missed offline is compared again later.
  sent_ = std::move(wanted);
}

}  // namespace velmora::mqtt
