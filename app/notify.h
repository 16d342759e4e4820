// What the service manager is told: "ready" once the HTTP port answers, and a watchdog ping at
// half the unit's WatchdogSec while the bridge's loops still answer. Without libsystemd at build
// time, or when not started by systemd (no NOTIFY_SOCKET), every call here does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace velmora::app {

class ServiceNotifier {
 public:
  // `alive` proves the main loops answer; it may block (a hung bridge then stops pinging, which
  // is the point). `probeAddr` is the HTTP listen address as given with -addr; `tls` says the
  // port speaks HTTPS (-tls-cert), so the probe has to as well.
  ServiceNotifier(std::string probeAddr, bool tls, std::function<bool()> alive);
  ~ServiceNotifier();  // stops the watchdog task

  // Waits (bounded by `limit`) until the HTTP port answers, then tells READY=1; false when it
  // did not answer in time (nothing is sent; systemd's start time-out then decides).
  bool Ready(std::chrono::milliseconds limit);
  // Tells STOPPING=1 at the start of shutdown, so the stop is not taken for a hang.
  void Stopping();

  // True when the HTTP API of this process answers GET /api/version on loopback, over TLS when
  // the port speaks it.
  bool HttpAnswers() const;

 private:
  void watch(std::stop_token stop, std::chrono::microseconds interval);

  std::string host_;
  int port_ = 0;
  bool tls_ = false;
  std::function<bool()> alive_;
  std::jthread watchdog_;
};

// True when the build has libsystemd's sd_notify.
bool NotifyBuiltIn();

}  // namespace velmora::app
