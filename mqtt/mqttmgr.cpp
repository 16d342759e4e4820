#include "mqtt/mqttmgr.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/bridgeid.h"
#include "core/log.h"
#include "core/threadname.h"
#include "mqtt/availability.h"
#include "mqtt/client.h"
#include "mqtt/duration.h"
#include "mqtt/textclean.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuietTime = 250ms;
constexpr const char* kLogPrefix = "[mqtt] ";

void logLine(const std::string& text) { core::Log(kLogPrefix + text); }

// Who asks for new settings: a rebuild by the watchdog is one more retry of the same
// settings, so a failure already in the log is not written again.
enum class Origin { Caller, Watchdog };

}  // namespace

struct MQTTManager::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ManagerOptions o) : opts(o) {}

  const ManagerOptions opts;

  // `mu` guards every field below; the watchdog also sleeps on it.
  mutable std::mutex mu;
  std::condition_variable_any tick;
  MQTTConfig cfg;
  std::shared_ptr<Client> client;
  HandlerMap handlers;
  HandlerMap serviceHandlers;
  std::function<void()> onConnectedHook;
  std::function<void()> onServiceHook;
  std::string state = "disabled";
  std::string lastErr;
  // The connection failure last written to the log; a retry failing the same way is not
  // logged again. Cleared by a connection and by settings from a caller.
  std::string lastLogged;
  std::optional<Clock::time_point> offlineSince;

  std::jthread watchdog;

  void apply(const MQTTConfig& next, Origin origin);
  void close();
  ClientSettings settingsFor(const MQTTConfig& c) const;
  ClientEvents events();
  void onConnected(Client& c);
  void onLost(Client& c, const std::string& cause);
  void onFailed(Client& c, const Attempt& attempt);
  bool firstTimeLocked(const std::string& err);
  void watch(std::stop_token stop);
  void check();
};

ClientSettings MQTTManager::Impl::settingsFor(const MQTTConfig& c) const {
  ClientSettings s;
  s.place = FaultPlace{c.Host, c.Port};
  s.serverURI = std::string(c.UseTLS ? "ssl" : "tcp") + "://" + c.Host + ":" + std::to_string(c.Port);
  s.clientID = core::ClientIDOf(c);
  s.statusTopic = BridgeStatusTopic(cleanTopicPart(c.BaseTopic), core::BridgeIDOf(c));
  if (!c.Username.empty()) {
    s.username = c.Username;
    s.password = c.Password;
  }
  s.useTLS = c.UseTLS;
  s.tlsInsecure = c.UseTLS && c.TLSInsecure;
  s.firstRetry = opts.firstRetry;
  s.reconnectMin = opts.reconnectMin;
  s.reconnectMax = opts.reconnectMax;
  s.giveUpAfter = opts.giveUpAfter;
  return s;
}

ClientEvents MQTTManager::Impl::events() {
  std::weak_ptr<Impl> weak = weak_from_this();
  ClientEvents ev;
  ev.wanted = [weak]() -> HandlerMap {
    auto self = weak.lock();
    if (!self) return {};
    std::lock_guard lock(self->mu);
    HandlerMap all = self->handlers;
    all.insert(self->serviceHandlers.begin(), self->serviceHandlers.end());
    return all;
  };
  ev.connected = [weak](Client& c) {
    if (auto self = weak.lock()) self->onConnected(c);
  };
  ev.lost = [weak](Client& c, const std::string& cause) {
    if (auto self = weak.lock()) self->onLost(c, cause);
  };
  ev.failed = [weak](Client& c, const Attempt& attempt) {
    if (auto self = weak.lock()) self->onFailed(c, attempt);
  };
  ev.subscribeFailed = [](Client&, const std::string& topic, const std::string& error) {
    logLine("ошибка подписки на " + topic + ": " + error);
  };
  return ev;
}

bool MQTTManager::Impl::firstTimeLocked(const std::string& err) {
  if (err == lastLogged) return false;
  lastLogged = err;
  return true;
}

void MQTTManager::Impl::apply(const MQTTConfig& next, Origin origin) {
  // Destroyed after the lock is released: ending a client waits for its task, which may be
  // waiting for this lock in one of its events.
  std::shared_ptr<Client> old;
  std::string failure;
  {
    std::lock_guard lock(mu);
    old = std::move(client);
    if (old) old->Disconnect(kQuietTime);
    cfg = next;
    if (origin == Origin::Caller) lastLogged.clear();
    if (!next.Enabled || next.Host.empty()) {
      state = "disabled";
      offlineSince.reset();
      return;
    }
    auto made = Client::Create(settingsFor(next), events());
    offlineSince = Clock::now();
    if (made) {
      client = std::move(*made);
      state = "connecting";
      lastErr.clear();
      client->Start();
      return;
    }
    // No client to retry with: the watchdog rebuilds it once the outage is long enough.
    state = "offline";
    lastErr = made.error().text;
    if (!firstTimeLocked(lastErr)) return;
    failure = lastErr;
  }
  logLine("первичное подключение не удалось: " + failure + " (повтор автоматически)");
}

void MQTTManager::Impl::close() {
  std::shared_ptr<Client> old;
  std::lock_guard lock(mu);
  old = std::move(client);
  if (old) old->Disconnect(kQuietTime);
}

// Events of a client that has been replaced meanwhile are ignored: its state is no one's.
void MQTTManager::Impl::onConnected(Client& c) {
  std::function<void()> hook, service;
  std::string where;
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    state = "online";
    lastErr.clear();
    lastLogged.clear();
    offlineSince.reset();
    hook = onConnectedHook;
    service = onServiceHook;
    where = cfg.Host + ":" + std::to_string(cfg.Port);
  }
  logLine("подключено к " + where);
  if (hook) hook();
  if (service) service();
}

void MQTTManager::Impl::onLost(Client& c, const std::string& cause) {
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    state = "offline";
    lastErr = cause;
    lastLogged = cause;
    if (!offlineSince) offlineSince = Clock::now();
  }
  logLine("соединение потеряно: " + cause + " (идёт переподключение)");
}

// Every attempt updates the error the state shows; the log names each different cause once.
void MQTTManager::Impl::onFailed(Client& c, const Attempt& attempt) {
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    lastErr = attempt.error;
    if (attempt.lastOne) state = "offline";
    if (!firstTimeLocked(attempt.error)) return;
  }
  std::string what = attempt.reconnecting ? "переподключение не удалось: " : "первичное подключение не удалось: ";
  logLine(what + attempt.error + " (повтор автоматически)");
}

void MQTTManager::Impl::watch(std::stop_token stop) {
  core::NameThread("mqtt watchdog");
  auto next = Clock::now() + opts.watchdogTick;
  while (true) {
    {
      std::unique_lock lock(mu);
      tick.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    check();
    // A tick missed while a rebuild ran is dropped, not caught up.
    auto now = Clock::now();
    do next += opts.watchdogTick; while (next <= now);
  }
}

void MQTTManager::Impl::check() {
  MQTTConfig c;
  std::shared_ptr<Client> cl;
  std::optional<Clock::time_point> since;
  {
    std::lock_guard lock(mu);
    c = cfg;
    cl = client;
    since = offlineSince;
  }
  if (!c.Enabled || c.Host.empty()) return;
  if (cl && cl->IsConnected()) return;
  if (!since) return;
  auto outage = Clock::now() - *since;
  if (outage < opts.offlineLimit) return;
  cl.reset();  // not held across apply(), which may end that very client
  logLine("watchdog: соединение не восстановилось за " + formatOutage(outage) +
          " — принудительное переподключение");
  apply(c, Origin::Watchdog);
}

MQTTManager::MQTTManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MQTTManager::~MQTTManager() { Close(); }

void MQTTManager::Apply(const MQTTConfig& cfg) { impl_->apply(cfg, Origin::Caller); }

// The client's thread reads the table afresh for every round of (un)subscribing, so the
// newest table always wins and nothing here waits for the broker.
void MQTTManager::SetSubscriptions(HandlerMap next) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(impl_->mu);
    std::swap(impl_->handlers, next);
    c = impl_->client;
  }
  if (c) c->RefreshSubscriptions();
}

void MQTTManager::SetServiceSubscriptions(HandlerMap next) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(impl_->mu);
    std::swap(impl_->serviceHandlers, next);
    c = impl_->client;
  }
  if (c) c->RefreshSubscriptions();
}

void MQTTManager::SetOnServiceConnected(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  std::swap(impl_->onServiceHook, fn);
}

BridgeInfo MQTTManager::Bridge() const {
  std::lock_guard lock(impl_->mu);
  const MQTTConfig& c = impl_->cfg;
  return BridgeInfo{c.Enabled && !c.Host.empty(), std::string(cleanTopicPart(c.BaseTopic)), core::BridgeIDOf(c),
                    c.Discovery, core::DiscoveryPrefixOf(c)};
}

void MQTTManager::SetOnConnected(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  std::swap(impl_->onConnectedHook, fn);
}

bool MQTTManager::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (topic.empty()) return false;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->client;
  }
  return c && c->IsConnected() && c->Publish(topic, payload, retain);
}

ConnStatus MQTTManager::Status() const {
  std::lock_guard lock(impl_->mu);
  return ConnStatus{impl_->state, impl_->lastErr};
}

size_t MQTTManager::OutboxLength() const {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->client;
  }
  return c ? c->OutboxLength() : 0;
}

std::string MQTTManager::BaseTopic() const {
  std::lock_guard lock(impl_->mu);
  return std::string(cleanTopicPart(impl_->cfg.BaseTopic));
}

// The watchdog goes first: at shutdown an outage must not end in a rebuilt client that calls
// the connection hook into a gateway manager that is being torn down.
void MQTTManager::Close() {
  impl_->watchdog.request_stop();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  impl_->close();
}

std::unique_ptr<MQTTManager> NewMQTTManager(ManagerOptions options) {
  auto impl = std::make_shared<MQTTManager::Impl>(options);
  MQTTManager::Impl* raw = impl.get();
  impl->watchdog = std::jthread([raw](std::stop_token stop) { raw->watch(stop); });
  return std::make_unique<MQTTManager>(std::move(impl));
}

}  // namespace velmora::mqtt
