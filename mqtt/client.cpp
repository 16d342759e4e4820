#include "mqtt/client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <map>

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 30s;
constexpr auto kConnectTimeout = 10s;
// paho tries MQTT 3.1.1 and then 3.1, each within the connection time-out.
constexpr auto kConnectWaitLimit = 2 * kConnectTimeout + 5s;
constexpr auto kSubscribeWaitLimit = 10s;
constexpr auto kWaitSlice = 50ms;
constexpr int kQoS = 0;
// Messages paho may hold while its send thread catches up. Its default of 100 drops values
// whenever the polling engine publishes a burst (every parameter at start-up), and a value
// published only on change would then stay missing at the broker until it changes again.
constexpr int kMaxQueued = 10'000;

// Texts of the CONNACK refusal codes of MQTT 3.1 and 3.1.1.
std::string connackText(int rc) {
  switch (rc) {
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not authorized";
    default: return "";
  }
}

std::string errorText(const ::mqtt::exception& e) {
  std::string text = connackText(e.get_return_code());
  if (!text.empty()) return text;
  if (!e.get_message().empty()) return e.get_message();
  if (!e.get_error_str().empty()) return e.get_error_str();
  return e.what();
}

}  // namespace

bool topicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    size_t fEnd = filter.find('/');
    size_t tEnd = topic.find('/');
    std::string_view fLevel = filter.substr(0, fEnd);
    std::string_view tLevel = topic.substr(0, tEnd);
    if (fLevel == "#") return true;
    if (fLevel != "+" && fLevel != tLevel) return false;
    if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
      // "a/#" also matches "a": the remaining filter is exactly "/#".
      if (fEnd != std::string_view::npos) return filter.substr(fEnd) == "/#";
      return tEnd == std::string_view::npos;
    }
    filter.remove_prefix(fEnd + 1);
    topic.remove_prefix(tEnd + 1);
  }
}

// Handlers by subscription; shared with paho's message callback so that a message arriving
// while the client goes away still finds a live table.
struct Client::Router {
  std::mutex mu;
  std::map<std::string, MessageHandler, std::less<>> handlers;
  int wildcards = 0;  // subscriptions with "+" or "#", which only a full scan can match

  static bool hasWildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

  void set(const std::string& topic, MessageHandler handler) {
    std::lock_guard lock(mu);
    auto [it, added] = handlers.insert_or_assign(topic, std::move(handler));
    if (added && hasWildcard(topic)) ++wildcards;
  }

  void erase(const std::string& topic) {
    std::lock_guard lock(mu);
    if (handlers.erase(topic) > 0 && hasWildcard(topic)) --wildcards;
  }

  void dispatch(const Message& msg) {
    std::vector<MessageHandler> due;
    {
      std::lock_guard lock(mu);
      if (wildcards == 0) {
        if (auto it = handlers.find(msg.topic); it != handlers.end()) due.push_back(it->second);
      } else {
        for (const auto& [filter, handler] : handlers) {
          if (topicMatches(filter, msg.topic)) due.push_back(handler);
        }
      }
    }
    for (const auto& handler : due) {
      if (handler) handler(msg);
    }
  }
};

Result<std::unique_ptr<Client>> Client::Create(const ClientSettings& settings, ClientEvents events) {
  std::unique_ptr<Client> client(new Client(settings, std::move(events)));
  try {
    ::mqtt::create_options create;
    create.set_send_while_disconnected(false);  // while reconnecting, messages are dropped
    create.set_max_buffered_messages(kMaxQueued);
    client->cli_ = std::make_unique<::mqtt::async_client>(settings.serverURI, settings.clientID, create);
  } catch (const ::mqtt::exception& e) {
    return Fail(errorText(e));
  }
  std::shared_ptr<Router> router = client->router_;
  client->cli_->set_message_callback([router](::mqtt::const_message_ptr msg) {
    if (msg) router->dispatch(Message{msg->get_topic(), msg->to_string()});
  });
  Client* self = client.get();
  client->cli_->set_connection_lost_handler([self](const std::string& cause) { self->onLost(cause); });
  return client;
}

Client::Client(const ClientSettings& settings, ClientEvents events)
    : settings_(settings),
      events_(std::move(events)),
      router_(std::make_shared<Router>()),
      options_(std::make_unique<::mqtt::connect_options>()) {
  auto& o = *options_;
  o.set_clean_session(true);
  o.set_keep_alive_interval(kKeepAlive);
  o.set_connect_timeout(kConnectTimeout);
  o.set_automatic_reconnect(false);  // reconnection is ours, see run()
  o.set_mqtt_version(MQTTVERSION_DEFAULT);
  if (!settings_.username.empty()) {
    o.set_user_name(settings_.username);
    o.set_password(settings_.password);
  }
  if (settings_.useTLS) {
    ::mqtt::ssl_options ssl;
    // Verification covers both the chain (system roots) and the host name in the certificate.
    ssl.set_enable_server_cert_auth(!settings_.tlsInsecure);
    ssl.set_verify(!settings_.tlsInsecure);
    o.set_ssl(std::move(ssl));
  }
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  active_ = false;
  cv_.notify_all();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
}

void Client::Start() {
  active_ = true;
  task_ = std::thread([this] { run(); });
}

bool Client::IsConnected() const { return active_.load(); }

bool Client::IsOpen() const { return open_.load(); }

bool Client::stopping() const {
  std::lock_guard lock(mu_);
  return stop_;
}

void Client::onLost(const std::string& cause) {
  open_ = false;
  {
    std::lock_guard lock(mu_);
    lost_ = true;
    lostCause_ = cause;
  }
  cv_.notify_all();
}

bool Client::pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, wait, [&] { return stop_; });
}

std::string Client::waitLost() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_ || lost_; });
  if (stop_) return "";
  std::string cause = lostCause_.empty() ? "соединение с брокером разорвано" : lostCause_;
  return cause;
}

Status Client::connectOnce() {
  {
    std::lock_guard lock(mu_);
    lost_ = false;
    lostCause_.clear();
  }
  try {
    ::mqtt::token_ptr tok = cli_->connect(*options_);
    auto deadline = std::chrono::steady_clock::now() + kConnectWaitLimit;
    while (!tok->wait_for(kWaitSlice)) {
      if (stopping()) return Fail("остановлено");
      if (std::chrono::steady_clock::now() >= deadline) return Fail("нет ответа брокера на подключение");
    }
    return {};
  } catch (const ::mqtt::exception& e) {
    return Fail(errorText(e));
  }
}

void Client::run() {
  bool everConnected = false;
  int failures = 0;
  auto backoff = settings_.reconnectMin;
  auto grow = [&] { backoff = std::min(backoff * 2, settings_.reconnectMax); };
  while (!stopping()) {
    Status outcome = connectOnce();
    if (stopping()) return;
    if (outcome) {
      open_ = true;
      everConnected = true;
      failures = 0;
      backoff = settings_.reconnectMin;
      if (events_.connected) events_.connected(*this);
      std::string cause = waitLost();
      open_ = false;  // also when the loss came before open_ was set above
      if (stopping()) return;
      if (events_.lost) events_.lost(*this, cause);
      if (!pause(backoff)) return;
      grow();
      continue;
    }
    ++failures;
    if (settings_.giveUpAfter > 0 && failures >= settings_.giveUpAfter) {
      active_ = false;
      if (!everConnected && events_.firstFailed) events_.firstFailed(*this, outcome.error().text);
      return;
    }
    if (!pause(everConnected ? backoff : settings_.firstRetry)) return;
    if (everConnected) grow();
  }
}

Status Client::Subscribe(const std::string& topic, MessageHandler handler) {
  router_->set(topic, std::move(handler));
  try {
    ::mqtt::token_ptr tok = cli_->subscribe(topic, kQoS);
    auto deadline = std::chrono::steady_clock::now() + kSubscribeWaitLimit;
    while (!tok->wait_for(kWaitSlice)) {
      if (stopping()) return Fail("остановлено");
      if (std::chrono::steady_clock::now() >= deadline) return Fail("нет ответа брокера на подписку");
    }
    // A SUBACK may refuse the subscription (0x80) even though the exchange itself succeeded.
    ::mqtt::subscribe_response answer = tok->get_subscribe_response();
    for (auto code : answer.get_reason_codes()) {
      if (code >= 0x80) return Fail("брокер отклонил подписку");
    }
    return {};
  } catch (const ::mqtt::exception& e) {
    return Fail(errorText(e));
  }
}

void Client::Unsubscribe(const std::vector<std::string>& topics) {
  if (topics.empty()) return;
  for (const auto& topic : topics) router_->erase(topic);
  if (!open_) return;
  try {
    cli_->unsubscribe(::mqtt::string_collection::create(topics));
  } catch (const ::mqtt::exception&) {
    // The broker forgets every subscription of a clean session when the connection ends.
  }
}

void Client::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (!open_) return;
  try {
    cli_->publish(topic, payload.data(), payload.size(), kQoS, retain);
  } catch (const ::mqtt::exception&) {
    // QoS 0: a message that cannot be handed to the connection is dropped.
  }
}

void Client::Disconnect(std::chrono::milliseconds quiet) {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  active_ = false;
  bool wasOpen = open_.exchange(false);
  cv_.notify_all();
  if (!wasOpen) return;
  try {
    cli_->disconnect(static_cast<int>(quiet.count()))->wait_for(quiet + 1s);
  } catch (const ::mqtt::exception&) {
    // Closing is best effort; destroying the client closes the socket in any case.
  }
}

}  // namespace velmora::mqtt
