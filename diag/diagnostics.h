// Bus diagnostics of the whole bridge: one fixed-size record per gateway and per device, fed by
// the gateway manager with every request, connection report and command outcome, and read as a
// snapshot by the API. Records are made when a gateway is described or first heard of; after
// that a request costs one lock and a few additions, never an allocation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diag/counters.h"

namespace velmora::diag {

// One request as the runner reported it.
struct RequestFacts {
  int64_t gatewayID = 0;
  int64_t deviceID = 0;
  bool ok = false;
  std::string_view err;
  int64_t durMs = 0;
  int64_t lagMs = -1;  // how late a due read started against its schedule; < 0 not known
};

// The figures of one gateway or device at the time of a snapshot.
struct Figures {
  int64_t id = 0;
  int64_t gatewayID = 0;  // a device's gateway; a gateway's own id
  std::string name;
  bool lineShared = false;  // serial or RTU over TCP: one request on the line at a time
  Counts total;             // since start
  Counts sinceReset;
  double secondsSinceReset = 0;
  Window::Figures rtt, lag;
  Histogram rttHist, lagHist;
  double busyShare = 0;  // of the last five minutes, 0..1; only for a shared line
  std::array<Minute, HourSeries::kMinutes> hour{};
};

struct Snapshot {
  double uptimeSeconds = 0;
  std::vector<Figures> gateways;  // by id
  std::vector<Figures> devices;   // by gateway, then id
};

class Diagnostics {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBusyMinutes = 5;

  explicit Diagnostics(Clock::time_point start = Clock::now());

  struct DeviceName {
    int64_t id = 0;
    std::string name;
  };
  // Names a gateway and its devices and says whether its line is shared; made if new. Devices
  // of the gateway that are not in the list any more are dropped, so editing the configuration
  // never makes the records pile up.
  void Describe(int64_t gatewayID, std::string_view name, bool lineShared, const std::vector<DeviceName>& devices,
                Clock::time_point now = Clock::now());

  // Drops a deleted gateway and its devices.
  void Forget(int64_t gatewayID);

  void Request(const RequestFacts& r, Clock::time_point now);
  // A connection report of the gateway's current runner: an online report after an earlier
  // one is a reconnect; an offline report while not online is a failed connection attempt.
  void GatewayState(int64_t gatewayID, bool online, Clock::time_point now = Clock::now());
  // A command accepted into a gateway's queue, and the end of any command.
  void CommandQueued(int64_t gatewayID, int64_t deviceID);
  void CommandEnded(int64_t gatewayID, int64_t deviceID, CommandEnd how, bool queued);

  // Starts the "since reset" figures anew: of one gateway and its devices, or of all (0).
  void Reset(int64_t gatewayID, Clock::time_point now);

  Snapshot Take(Clock::time_point now) const;

  // When the gateway's runner last reported a request or a connection attempt, or was last
  // described (started); nullopt for a gateway never heard of.
  std::optional<Clock::time_point> LastHeard(int64_t gatewayID) const;

 private:
  struct Entry {
    Record rec;
    int64_t gatewayID = 0;
    std::string name;
    bool lineShared = false;
    bool everOnline = false, online = false;
    Clock::time_point resetAt;
    Clock::time_point heard;
  };
  Entry& gateway(int64_t id);  // made if new; mu_ held
  Entry& device(int64_t id, int64_t gatewayID);
  int64_t minuteOf(Clock::time_point t) const;
  Figures figuresOf(int64_t id, const Entry& e, Clock::time_point now, bool busy) const;

  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<Entry>> gateways_;
  std::unordered_map<int64_t, std::unique_ptr<Entry>> devices_;
};

}  // namespace velmora::diag
