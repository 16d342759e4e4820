#include "app/notify.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <httplib.h>

#include "api/api.h"
#include "api/http/server.h"
#include "core/log.h"
#include "core/threadname.h"

#ifdef VELMORA_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace velmora::app {
namespace {

void tell(const char* state) {
#ifdef VELMORA_HAVE_SYSTEMD
  sd_notify(0, state);
#else
  (void)state;
#endif
}

// The watchdog interval the unit asked for; zero when there is none.
std::chrono::microseconds watchdogInterval() {
#ifdef VELMORA_HAVE_SYSTEMD
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return std::chrono::microseconds(usec);
#endif
  return std::chrono::microseconds(0);
}

// One GET /api/version, bounded; the agent keeps these probes out of the request log.
template <typename HttpClient>
bool versionAnswers(HttpClient& client) {
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(2));
  auto res = client.Get("/api/version", httplib::Headers{{"User-Agent", api::kWatchdogAgent}});
  return res && res->status == 200;
}

}  // namespace

bool NotifyBuiltIn() {
#ifdef VELMORA_HAVE_SYSTEMD
  return true;
#else
  return false;
#endif
}

ServiceNotifier::ServiceNotifier(std::string probeAddr, bool tls, std::function<bool()> alive)
    : tls_(tls), alive_(std::move(alive)) {
  if (auto split = api::http::SplitListenAddress(probeAddr)) {
    host_ = split->first;
    port_ = split->second;
  }
  // A wildcard address is reached on loopback.
  if (host_.empty() || host_ == "0.0.0.0") host_ = "127.0.0.1";
  if (host_ == "::") host_ = "::1";
}

ServiceNotifier::~ServiceNotifier() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
}

bool ServiceNotifier::HttpAnswers() const {
  if (port_ <= 0) return false;
  if (tls_) {
    httplib::SSLClient client(host_, port_);
    // The bridge's own port on loopback: its certificate names the board (or is self-signed),
    // never this address, and a check would only turn a live bridge into a restarted one.
    client.enable_server_certificate_verification(false);
    return versionAnswers(client);
  }
  httplib::Client client(host_, port_);
  return versionAnswers(client);
}

bool ServiceNotifier::Ready(std::chrono::milliseconds limit) {
  if (!NotifyBuiltIn() || std::getenv("NOTIFY_SOCKET") == nullptr) return true;  // nobody to tell
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!HttpAnswers()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  tell("READY=1");
  if (auto interval = watchdogInterval(); interval.count() > 0) {
    core::Log("systemd: сторожевой таймер " + std::to_string(interval.count() / 1000) + " мс");
    watchdog_ = std::jthread([this, interval](std::stop_token stop) { watch(stop, interval); });
  }
  return true;
}

void ServiceNotifier::Stopping() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  tell("STOPPING=1");
}

void ServiceNotifier::watch(std::stop_token stop, std::chrono::microseconds interval) {
  core::NameThread("systemd notify");
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    if (alive_() && HttpAnswers()) tell("WATCHDOG=1");
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, interval / 2, [] { return false; });
  }
}

}  // namespace velmora::app
