#include "mqtt/client.h"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <map>

#include "core/threadname.h"
#include "core/wakeup.h"
#include "mqtt/availability.h"
#include "mqtt/brokersocket.h"
#include "mqtt/outbox.h"
#include "mqtt/pahofeed.h"
#include "mqtt/reach.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// paho sends a ping once nothing has come from the broker (or gone to it) for this long and
// gives the connection up when no answer has come within one and a half times this: a broker
// that stops answering with the connection left open (hung, or its host gone without a reset)
// is noticed within about 2.5 times this, under 20 s. paho looks at the time on a timer of
// its own, every tenth of the keep-alive but at least every second; the broker in turn drops
// a client that has been silent for 1.5 times this, which the pings prevent.
constexpr auto kKeepAlive = 7s;
constexpr auto kConnectTimeout = 10s;
// paho tries MQTT 3.1.1 and then 3.1, each within the connection time-out.
constexpr auto kConnectWaitLimit = 2 * kConnectTimeout + 5s;
// Longer than the keep-alive takes to notice a silent broker, so that a broker which stops
// answering shows as a lost connection rather than as one failed subscription per topic.
constexpr auto kSubscribeWaitLimit = 30s;
constexpr auto kProbeLimit = 5s;
constexpr auto kWaitSlice = 50ms;
constexpr int kQoS = 0;
// The availability texts go at least once: a lost "offline" would leave the bridge shown
// reachable for as long as it is gone.
constexpr int kStatusQoS = 1;
// Messages paho may hold while its send thread catches up. Its default of 100 drops values
// whenever the polling engine publishes a burst (every parameter at start-up), and a value
// published only on change would then stay missing at the broker until it changes again.
constexpr int kMaxQueued = 10'000;
// paho's own limit: the outbox hands a whole round over faster than paho's send thread writes,
// so paho must have room for everything the outbox may hold and the rounds still in its queue.
constexpr int kPahoQueued = 2 * kMaxQueued;
// How long a round of outgoing values stays open before it is handed to paho. Short against
// anything that reads the values; long enough that a gateway polling flat out hands over tens
// of values per round rather than one.
constexpr auto kGatherWindow = std::chrono::microseconds(2'000);
// Messages paho's send thread writes in a row before an incoming command may be taken off the
// socket (see PahoFeed): a few tenths of a millisecond on this class of machine.
constexpr int kSlice = 16;

// paho's C++ client keeps the handle of the C client it wraps private, and its publish makes a
// message object, a delivery token and an entry in its token list for every call, and has the
// send thread complete that token under the wrapper's lock: a third of the cost of a QoS 0
// value that nobody waits for. The C client takes the same message directly. An explicit
// instantiation may name a private member (the only such door C++ has); a paho version without
// this member fails to compile here rather than misbehave.
struct PahoHandle {
  using Member = MQTTAsync ::mqtt::async_client::*;
  friend Member handleMember(PahoHandle);
};
template <PahoHandle::Member M>
struct PahoHandleOf {
  friend PahoHandle::Member handleMember(PahoHandle) { return M; }
};
template struct PahoHandleOf<&::mqtt::async_client::cli_>;

std::string libraryText(const ::mqtt::exception& e) {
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

  void replace(const HandlerMap& next) {
    std::map<std::string, MessageHandler, std::less<>> table(next.begin(), next.end());
    int n = 0;
    for (const auto& [topic, handler] : table) n += hasWildcard(topic);
    std::lock_guard lock(mu);
    handlers.swap(table);
    wildcards = n;
    // The old table goes after the lock: its handlers may hold anything.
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
    create.set_max_buffered_messages(kPahoQueued);
    client->cli_ = std::make_unique<::mqtt::async_client>(settings.serverURI, settings.clientID, create);
  } catch (const ::mqtt::exception& e) {
    return Fail(libraryText(e));
  }
  client->feed_ = std::make_unique<PahoFeed>(client->cli_.get()->*handleMember(PahoHandle{}), kSlice);
  std::shared_ptr<Router> router = client->router_;
  PahoFeed* feed = client->feed_.get();  // outlives paho's callbacks, see the members
  client->cli_->set_message_callback([router, feed](::mqtt::const_message_ptr msg) {
    // paho delivers on a thread of its own that sleeps between messages; a command waits
    // for it to wake.
    static thread_local const bool prompt = core::AskPromptWakeups();
    (void)prompt;
    feed->AckNow();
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
  if (!settings_.statusTopic.empty()) {
    o.set_will(::mqtt::will_options(settings_.statusTopic, std::string(kOffline), kStatusQoS, true));
  }
  if (settings_.useTLS) {
    ::mqtt::ssl_options ssl;
    // Verification covers both the chain (system roots) and the host name in the certificate.
    ssl.set_enable_server_cert_auth(!settings_.tlsInsecure);
    ssl.set_verify(!settings_.tlsInsecure);
    // No OpenSSL error handler: paho hands OpenSSL the address of the copy of these options that
    // connect() takes by value, which is gone while the handshake still runs (a use after scope
    // that AddressSanitizer shows). The failure is then named without OpenSSL's own reason.
    o.set_ssl(std::move(ssl));
  }
}

Client::~Client() {
  active_ = false;
  task_.request_stop();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
  outbox_.reset();
}

void Client::Start() {
  PahoFeed* feed = feed_.get();
  outbox_ = std::make_unique<Outbox>([feed](const OutMessage& m) { feed->Send(m); }, kMaxQueued, kGatherWindow,
                                     Outbox::kRound, [feed] { feed->EndRound(); });
  active_ = true;
  task_ = std::jthread([this](std::stop_token stop) {
    core::NameThread("mqtt client");
    // The task's waits are on cv_ with stop_: a stop request becomes that flag.
    std::stop_callback onStop(stop, [this] {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
    });
    run();
  });
}

bool Client::IsConnected() const { return active_.load(); }

void Client::RefreshSubscriptions() {
  {
    std::lock_guard lock(mu_);
    refresh_ = true;
  }
  cv_.notify_all();
}

bool Client::stopping() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool Client::interrupted() const {
  std::lock_guard lock(mu_);
  return stop_ || lost_;
}

void Client::onLost(const std::string& cause) {
  open_ = false;
  if (feed_) feed_->Detach();  // paho has closed its descriptor; the feed's keeps the socket open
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

// The probe runs on a thread of its own so that stopping the client never waits for a name
// lookup; the thread keeps only what it shares with us. When stopped meanwhile the answer
// is "reachable", which no one reads. The thread is left detached on purpose: a name lookup
// cannot be interrupted, so any owner that joined it (the client, or a jthread's destructor)
// would make stopping the client wait for the resolver's own time-out.
std::optional<ConnFault> Client::probe() {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<ConnFault> fault;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, place = settings_.place] {
    core::NameThread("mqtt probe");
    auto fault = ProbeReach(place.host, place.port, kProbeLimit);
    {
      std::lock_guard lock(shared->mu);
      shared->fault = fault;
      shared->done = true;
    }
    shared->cv.notify_all();
  }).detach();
  while (true) {
    {
      std::unique_lock lock(shared->mu);
      if (shared->cv.wait_for(lock, kWaitSlice, [&] { return shared->done; })) return shared->fault;
    }
    if (stopping()) return std::nullopt;
  }
}

// From the most specific source on: the broker's refusal, our own probe. With the way open and
// nothing else known, a TLS handshake failed, or the broker took the connection but did not
// answer it.
std::string Client::describe(const ::mqtt::exception& e) {
  const FaultPlace& place = settings_.place;
  if (auto refused = ConnackFault(e.get_return_code())) return FaultText(*refused, place);
  if (auto fault = probe()) return FaultText(*fault, place);
  bool timedOut = libraryText(e).find("timeout") != std::string::npos;
  if (settings_.useTLS && !timedOut) return FaultText(ConnFault::Tls, place, TlsDetail(""));
  return FaultText(ConnFault::NoMqttAnswer, place);
}

Status Client::connectOnce() {
  {
    std::lock_guard lock(mu_);
    lost_ = false;
    lostCause_.clear();
  }
  try {
    ::mqtt::token_ptr tok = cli_->connect(*options_);
    auto deadline = Clock::now() + kConnectWaitLimit;
    while (!tok->wait_for(kWaitSlice)) {
      if (stopping()) return Fail("остановлено");
      if (Clock::now() >= deadline) return Fail(FaultText(ConnFault::NoMqttAnswer, settings_.place));
    }
    return {};
  } catch (const ::mqtt::exception& e) {
    return Fail(describe(e));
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
      feed_->Attach(FindBrokerSocket(settings_.place.port));
      open_ = true;
      everConnected = true;
      failures = 0;
      backoff = settings_.reconnectMin;
      std::string cause = serve();
      open_ = false;  // also when the loss came before open_ was set above
      if (stopping()) return;
      if (events_.lost) events_.lost(*this, cause);
      if (!pause(backoff)) return;
      grow();
      continue;
    }
    ++failures;
    Attempt attempt{outcome.error().text, everConnected, settings_.giveUpAfter > 0 && failures >= settings_.giveUpAfter};
    if (attempt.lastOne) active_ = false;
    if (events_.failed) events_.failed(*this, attempt);
    if (attempt.lastOne) return;
    if (!pause(everConnected ? backoff : settings_.firstRetry)) return;
    if (everConnected) grow();
  }
}

// The subscriptions of the new connection are on their way before the owner hears of it, so
// that whatever it publishes from the event follows them on the wire.
std::string Client::serve() {
  subscribed_.clear();  // a clean session starts with none
  publishStatus(kOnline);
  std::vector<Request> requests = requestSubscriptions();
  if (events_.connected) events_.connected(*this);
  while (true) {
    awaitSubscriptions(requests);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || lost_ || refresh_; });
    if (stop_) return "";
    if (lost_) return lostCause_.empty() ? FaultText(ConnFault::Lost, settings_.place) : lostCause_;
    lock.unlock();
    requests = requestSubscriptions();
  }
}

// Unsubscribes what is no longer wanted and subscribes what is wanted but not yet in place
// (new topics and earlier failures); topics already in place are left alone, so the broker
// does not hand their retained commands out again.
std::vector<Client::Request> Client::requestSubscriptions() {
  {
    std::lock_guard lock(mu_);
    refresh_ = false;  // before reading the table: a change made after this asks again
  }
  HandlerMap wanted = events_.wanted ? events_.wanted() : HandlerMap{};
  router_->replace(wanted);
  std::vector<std::string> gone;
  for (const auto& topic : subscribed_) {
    if (!wanted.contains(topic)) gone.push_back(topic);
  }
  for (const auto& topic : gone) subscribed_.erase(topic);
  if (!gone.empty()) {
    try {
      cli_->unsubscribe(::mqtt::string_collection::create(gone));
    } catch (const ::mqtt::exception&) {
      // The broker forgets every subscription of a clean session when the connection ends.
    }
  }
  std::vector<Request> requests;
  for (const auto& [topic, handler] : wanted) {
    if (subscribed_.contains(topic)) continue;
    try {
      requests.push_back(Request{topic, cli_->subscribe(topic, kQoS)});
    } catch (const ::mqtt::exception& e) {
      if (events_.subscribeFailed) events_.subscribeFailed(*this, topic, libraryText(e));
    }
  }
  return requests;
}

// Waits for the broker's answers; gives up on all of them when the connection goes.
void Client::awaitSubscriptions(const std::vector<Request>& requests) {
  auto deadline = Clock::now() + kSubscribeWaitLimit;
  for (const auto& r : requests) {
    std::string error;
    try {
      // Once the deadline has passed the rest are only looked at, not waited for.
      while (!r.token->is_complete()) {
        if (interrupted()) return;
        if (Clock::now() >= deadline) break;
        r.token->wait_for(kWaitSlice);
      }
      if (!r.token->is_complete()) {
        error = "нет ответа брокера на подписку";
      } else {
        // A SUBACK may refuse the subscription (0x80) even though the exchange itself succeeded.
        ::mqtt::subscribe_response answer = r.token->get_subscribe_response();
        for (auto code : answer.get_reason_codes()) {
          if (code >= 0x80) error = "брокер отклонил подписку";
        }
      }
    } catch (const ::mqtt::exception& e) {
      if (interrupted()) return;
      error = libraryText(e);
    }
    if (error.empty()) {
      subscribed_.insert(r.topic);
    } else if (events_.subscribeFailed) {
      events_.subscribeFailed(*this, r.topic, error);
    }
  }
}

// QoS 0: a message that cannot be handed to the connection (closed meanwhile, too many
// waiting) is dropped, here or by paho.
bool Client::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (!open_ || !outbox_) return false;
  return outbox_->Put(topic, payload, retain);
}

size_t Client::OutboxLength() const { return outbox_ ? outbox_->Waiting() : 0; }

void Client::publishStatus(const char* payload) {
  if (settings_.statusTopic.empty()) return;
  try {
    cli_->publish(settings_.statusTopic, payload, std::char_traits<char>::length(payload), kStatusQoS, true);
  } catch (const ::mqtt::exception&) {
    // The will still tells the truth when the connection ends without a word.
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
  // What was published before this call goes to paho first, which sends it within `quiet`.
  if (outbox_) outbox_->Close();
  if (feed_) feed_->Detach();
  if (!wasOpen) return;
  // A disconnect of our own sends no will: say it ourselves, inside the quiet time.
  publishStatus(kOffline);
  try {
    cli_->disconnect(static_cast<int>(quiet.count()))->wait_for(quiet + 1s);
  } catch (const ::mqtt::exception&) {
    // Closing is best effort; destroying the client closes the socket in any case.
  }
}

}  // namespace velmora::mqtt
