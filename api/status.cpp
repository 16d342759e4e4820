// Live status: one snapshot of gateways, parameters and the broker connection, and the same
// object as an event stream, one event at once and then one every 1.5 seconds.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "api/api.h"
#include "api/respond.h"
#include "api/stream.h"
#include "core/json.h"

namespace velmora::api {

std::string API::statusJSON() {
  poller::StatusSnapshot snap = mgr_.Snapshot();
  mqtt::ConnStatus broker = mqtt_.Status();
  core::JsonWriter w;
  w.BeginObject();
  w.Key("gateways").BeginArray();
  for (const auto& g : snap.gateways) poller::WriteGatewayStatus(w, g);
  w.EndArray();
  w.Key("mqtt").BeginObject().Key("error").String(broker.lastErr).Key("state").String(broker.state).EndObject();
  w.Key("params").BeginArray();
  for (const auto& p : snap.params) poller::WriteParamStatus(w, p);
  w.EndArray();
  w.EndObject();
  return w.take();
}

void API::status(const Req&, Res& res, const Params&) { writeJSON(res, 200, statusJSON()); }

void API::stream(const Req&, Res& res, const Params&) {
  using Clock = std::chrono::steady_clock;
  setStreamHeaders(res);
  auto next = std::make_shared<Clock::time_point>(Clock::now());
  res.set_chunked_content_provider(kEventStream, [this, next](size_t, httplib::DataSink& sink) {
    // Wait for the tick in short steps so a closed tab or a shutdown ends the stream at once.
    for (;;) {
      if (streamOver()) return false;
      auto now = Clock::now();
      if (now >= *next) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(*next - now, kStreamCheck));
    }
    std::string event = "data: " + statusJSON() + "\n\n";
    if (!sink.write(event.data(), event.size())) return false;
    // A repeating timer that never makes up missed ticks: after a slow write one event goes
    // out at once and the rest keep the period.
    *next += kStatusPeriod;
    if (auto now = Clock::now(); *next < now) *next = now;
    return true;
  });
}

}  // namespace velmora::api
