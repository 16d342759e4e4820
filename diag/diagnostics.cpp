/*
 * Keeps one Entry per gateway and per device in two id-keyed maps, guarded by one mutex that every
 * public method takes. gateway() and device() make entries on first use, so any report naming an
 * unknown id makes a record; only Describe and Forget remove them. Reports add to an entry's
 * Record, and Take copies every entry into ordered Figures under the lock. Minutes for the hour
 * slots count from the construction time.
 */
#include "diag/diagnostics.h"

#include <algorithm>

namespace velmora::diag {
namespace {

// Negative durations become 0, and those past the uint32_t range become its maximum.
uint32_t clampMs(int64_t ms) { return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX)); }

double seconds(Diagnostics::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Diagnostics::Diagnostics(Clock::time_point start) : start_(start) {}

int64_t Diagnostics::minuteOf(Clock::time_point t) const {
  // A time before the start counts as minute 0.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::minutes>(t - start_).count());
}

Diagnostics::Entry& Diagnostics::gateway(int64_t id) {
  auto& slot = gateways_[id];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->gatewayID = id;
    // Until the first reset, the since-reset figures and their seconds run from the start.
    slot->resetAt = start_;
  }
  return *slot;
}

Diagnostics::Entry& Diagnostics::device(int64_t id, int64_t gatewayID) {
  auto& slot = devices_[id];
  if (!slot) {
    slot = std::make_unique<Entry>();
    slot->resetAt = start_;
  }
  slot->gatewayID = gatewayID;  // a device may be moved to another gateway
  return *slot;
}

void Diagnostics::Describe(int64_t gatewayID, std::string_view name, bool lineShared,
                           const std::vector<DeviceName>& devices, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& g = gateway(gatewayID);
  g.name = name;
  g.lineShared = lineShared;
  g.heard = now;
  // Runs before the listed devices are made, and touches only devices booked to this gateway now:
  // a listed device moved in from another gateway survives and is rebooked by device().
  std::erase_if(devices_, [&](const auto& entry) {
    return entry.second->gatewayID == gatewayID &&
           std::none_of(devices.begin(), devices.end(), [&](const DeviceName& d) { return d.id == entry.first; });
  });
  for (const DeviceName& d : devices) device(d.id, gatewayID).name = d.name;
}

void Diagnostics::Forget(int64_t gatewayID) {
  std::lock_guard lock(mu_);
  gateways_.erase(gatewayID);
  std::erase_if(devices_, [&](const auto& entry) { return entry.second->gatewayID == gatewayID; });
}

void Diagnostics::Request(const RequestFacts& r, Clock::time_point now) {
  const Classified c = Classify(r.ok, r.err);
  const uint32_t ms = clampMs(r.durMs);
  const int64_t minute = minuteOf(now);
  std::lock_guard lock(mu_);
  // Classification and the minute are worked out before the lock. A device id of 0 feeds the
  // gateway's record alone; only the gateway's last-heard time moves.
  Entry* entries[2] = {&gateway(r.gatewayID), r.deviceID != 0 ? &device(r.deviceID, r.gatewayID) : nullptr};
  entries[0]->heard = now;
  for (Entry* e : entries) {
    if (e == nullptr) continue;
    Record& rec = e->rec;
    // The counters get the raw duration and drop negatives themselves; the ring, histograms and
    // slots get the clamped value.
    rec.total.add(c, r.durMs);
    rec.hour.add(minute, r.ok, ms);
    if (r.ok) {
      rec.rtt.add(ms);
      rec.rttHist.add(ms);
    }
    if (r.lagMs >= 0) {
      rec.lag.add(clampMs(r.lagMs));
      rec.lagHist.add(clampMs(r.lagMs));
    }
  }
}

void Diagnostics::GatewayState(int64_t gatewayID, bool online, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& g = gateway(gatewayID);
  g.heard = now;
  // The first online report is no reconnect. An offline report counts as a failed attempt only
  // while not online, so online, offline, offline gives one failure.
  if (online) {
    if (g.everOnline) ++g.rec.total.reconnects;
    g.everOnline = true;
  } else if (!g.online) {
    ++g.rec.total.connectFailures;
  }
  g.online = online;
}

void Diagnostics::CommandQueued(int64_t gatewayID, int64_t deviceID) {
  std::lock_guard lock(mu_);
  ++gateway(gatewayID).rec.total.accepted;
  if (deviceID != 0) ++device(deviceID, gatewayID).rec.total.accepted;
}

void Diagnostics::CommandEnded(int64_t gatewayID, int64_t deviceID, CommandEnd how, bool queued) {
  std::lock_guard lock(mu_);
  gateway(gatewayID).rec.total.end(how, queued);
  if (deviceID != 0) device(deviceID, gatewayID).rec.total.end(how, queued);
}

void Diagnostics::Reset(int64_t gatewayID, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto reset = [now](Entry& e) {
    // Only the base and the sample rings start over; histograms, hour slots and `total` keep
    // running.
    e.rec.base = e.rec.total;
    e.rec.rtt.clear();
    e.rec.lag.clear();
    e.resetAt = now;
  };
  for (auto& [id, e] : gateways_) {
    if (gatewayID == 0 || id == gatewayID) reset(*e);
  }
  for (auto& [id, e] : devices_) {
    if (gatewayID == 0 || e->gatewayID == gatewayID) reset(*e);
  }
}

Figures Diagnostics::figuresOf(int64_t id, const Entry& e, Clock::time_point now, bool busy) const {
  Figures f;
  f.id = id;
  f.gatewayID = e.gatewayID;
  f.name = e.name;
  f.lineShared = e.lineShared;
  f.total = e.rec.total;
  f.sinceReset = Since(e.rec.total, e.rec.base);
  f.secondsSinceReset = seconds(now - e.resetAt);
  f.rtt = e.rec.rtt.figures();
  f.lag = e.rec.lag.figures();
  f.rttHist = e.rec.rttHist;
  f.lagHist = e.rec.lagHist;
  const int64_t minute = minuteOf(now);
  f.hour = e.rec.hour.last(minute);
  if (busy) {
    // The last whole minutes and the current one, never longer than the process has run.
    const auto into = now - (start_ + std::chrono::minutes(minute));
    // At 10 min 20 s of uptime the minute is 10 and `into` 20 s, so the span is 4 min 20 s over
    // minutes 6 to 10; at 2 min 30 s the uptime of 150 s caps it, and minutes before 0 are
    // skipped.
    const double spanMs = std::chrono::duration<double, std::milli>(
                              std::min<Clock::duration>(now - start_, std::chrono::minutes(kBusyMinutes - 1) + into))
                              .count();
    const uint64_t busyMs = e.rec.hour.busyMs(minute - (kBusyMinutes - 1), minute);
    // A request's whole duration is booked to the minute it was reported in, so the sum can pass
    // the span; the share is capped at 1.
    f.busyShare = spanMs > 0 ? std::min(1.0, static_cast<double>(busyMs) / spanMs) : 0;
  }
  return f;
}

std::optional<Diagnostics::Clock::time_point> Diagnostics::LastHeard(int64_t gatewayID) const {
  std::lock_guard lock(mu_);
  auto it = gateways_.find(gatewayID);
  if (it == gateways_.end()) return std::nullopt;
  return it->second->heard;
}

Snapshot Diagnostics::Take(Clock::time_point now) const {
  Snapshot s;
  s.uptimeSeconds = seconds(now - start_);
  std::lock_guard lock(mu_);
  s.gateways.reserve(gateways_.size());
  // Only a gateway on a shared line gets a busy share; devices never do.
  for (const auto& [id, e] : gateways_) s.gateways.push_back(figuresOf(id, *e, now, e->lineShared));
  s.devices.reserve(devices_.size());
  for (const auto& [id, e] : devices_) s.devices.push_back(figuresOf(id, *e, now, false));
  // The maps keep no order, so both lists are sorted here.
  std::sort(s.gateways.begin(), s.gateways.end(), [](const Figures& a, const Figures& b) { return a.id < b.id; });
  std::sort(s.devices.begin(), s.devices.end(), [](const Figures& a, const Figures& b) {
    return a.gatewayID != b.gatewayID ? a.gatewayID < b.gatewayID : a.id < b.id;
  });
  return s;
}

}  // namespace velmora::diag
