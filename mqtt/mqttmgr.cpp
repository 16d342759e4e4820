#include "mqtt/mqttmgr.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/log.h"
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

void logSubscribeError(const std::string& topic, const Error& err) {
  logLine("ошибка подписки на " + topic + ": " + err.text);
}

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
  std::string state = "disabled";
  std::string lastErr;
  std::optional<Clock::time_point> offlineSince;

  std::jthread watchdog;

  void apply(const MQTTConfig& next);
  void close();
  ClientSettings settingsFor(const MQTTConfig& c) const;
  ClientEvents events();
  void onConnected(Client& c);
  void onLost(Client& c, const std::string& cause);
  void onFirstFailed(Client& c, const std::string& err);
  void watch(std::stop_token stop);
  void check();
};

ClientSettings MQTTManager::Impl::settingsFor(const MQTTConfig& c) const {
  ClientSettings s;
  s.serverURI = std::string(c.UseTLS ? "ssl" : "tcp") + "://" + c.Host + ":" + std::to_string(c.Port);
  s.clientID = c.ClientID.empty() ? kDefaultClientID : c.ClientID;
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
  ev.connected = [weak](Client& c) {
    if (auto self = weak.lock()) self->onConnected(c);
  };
  ev.lost = [weak](Client& c, const std::string& cause) {
    if (auto self = weak.lock()) self->onLost(c, cause);
  };
  ev.firstFailed = [weak](Client& c, const std::string& err) {
    if (auto self = weak.lock()) self->onFirstFailed(c, err);
  };
  return ev;
}

void MQTTManager::Impl::apply(const MQTTConfig& next) {
  // Destroyed after the lock is released: ending a client waits for its task, which may be
  // waiting for this lock in one of its events.
  std::shared_ptr<Client> old;
  std::lock_guard lock(mu);
  old = std::move(client);
  if (old) old->Disconnect(kQuietTime);
  cfg = next;
  if (!next.Enabled || next.Host.empty()) {
    state = "disabled";
    offlineSince.reset();
    return;
  }
  auto made = Client::Create(settingsFor(next), events());
  offlineSince = Clock::now();
  if (!made) {
    // No client to retry with: the watchdog rebuilds it once the outage is long enough.
    state = "offline";
    lastErr = made.error().text;
    logLine("первичное подключение не удалось: " + lastErr + " (повтор автоматически)");
    return;
  }
  client = std::move(*made);
  state = "connecting";
  lastErr.clear();
  client->Start();
}

void MQTTManager::Impl::close() {
  std::shared_ptr<Client> old;
  std::lock_guard lock(mu);
  old = std::move(client);
  if (old) old->Disconnect(kQuietTime);
}

// Events of a client that has been replaced meanwhile are ignored: its state is no one's.
void MQTTManager::Impl::onConnected(Client& c) {
  HandlerMap wanted;
  std::string where;
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    state = "online";
    lastErr.clear();
    offlineSince.reset();
    wanted = handlers;
    where = cfg.Host + ":" + std::to_string(cfg.Port);
  }
  logLine("подключено к " + where);
  for (const auto& [topic, handler] : wanted) {
    if (auto st = c.Subscribe(topic, handler); !st) logSubscribeError(topic, st.error());
  }
}

void MQTTManager::Impl::onLost(Client& c, const std::string& cause) {
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    state = "offline";
    lastErr = cause;
    if (!offlineSince) offlineSince = Clock::now();
  }
  logLine("соединение потеряно: " + cause + " (идёт переподключение)");
}

void MQTTManager::Impl::onFirstFailed(Client& c, const std::string& err) {
  {
    std::lock_guard lock(mu);
    if (client.get() != &c) return;
    state = "offline";
    lastErr = err;
  }
  logLine("первичное подключение не удалось: " + err + " (повтор автоматически)");
}

void MQTTManager::Impl::watch(std::stop_token stop) {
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
  apply(c);
}

MQTTManager::MQTTManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MQTTManager::~MQTTManager() {
  impl_->watchdog.request_stop();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  impl_->close();
}

void MQTTManager::Apply(const MQTTConfig& cfg) { impl_->apply(cfg); }

void MQTTManager::SetSubscriptions(HandlerMap next) {
  HandlerMap old;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(impl_->mu);
    old = std::move(impl_->handlers);
    impl_->handlers = next;
    c = impl_->client;
  }
  if (!c || !c->IsConnected()) return;
  std::vector<std::string> gone;
  for (const auto& [topic, handler] : old) {
    if (!next.contains(topic)) gone.push_back(topic);
  }
  c->Unsubscribe(gone);
  // While the connection is being made again there is nothing to subscribe on; the
  // connected event subscribes the whole map, which already is `next`.
  if (!c->IsOpen()) return;
  for (const auto& [topic, handler] : next) {
    if (auto st = c->Subscribe(topic, handler); !st) logSubscribeError(topic, st.error());
  }
}

void MQTTManager::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (topic.empty()) return;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->client;
  }
  if (c && c->IsConnected()) c->Publish(topic, payload, retain);
}

ConnStatus MQTTManager::Status() const {
  std::lock_guard lock(impl_->mu);
  return ConnStatus{impl_->state, impl_->lastErr};
}

std::string MQTTManager::BaseTopic() const {
  std::lock_guard lock(impl_->mu);
  return std::string(cleanTopicPart(impl_->cfg.BaseTopic));
}

void MQTTManager::Close() { impl_->close(); }

std::unique_ptr<MQTTManager> NewMQTTManager(ManagerOptions options) {
  auto impl = std::make_shared<MQTTManager::Impl>(options);
  MQTTManager::Impl* raw = impl.get();
  impl->watchdog = std::jthread([raw](std::stop_token stop) { raw->watch(stop); });
  return std::make_unique<MQTTManager>(std::move(impl));
}

}  // namespace velmora::mqtt
