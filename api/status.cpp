// Live status: one snapshot of gateways, parameters and the broker connection, and the same
// object as an event stream, one event at once and then one every 1.5 seconds.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/api.h"
#include "api/respond.h"
#include "api/stream.h"
#include "core/json.h"

namespace velmora::api {
namespace {

using Clock = std::chrono::steady_clock;

// One status stream: the time of its next event, and the wait for it that its client's
// connection cuts short when the client goes away or the server stops.
class StatusStream {
 public:
  explicit StatusStream(http::Client* client) {
    if (client == nullptr) {
      over_ = true;
      return;
    }
    watch_ = client->OnEnd([this] { end(); });
  }

  // Waits until the deadline; false once the stream is over.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [this] { return over_; });
    return !over_;
  }

  Clock::time_point next = Clock::now();

 private:
  void end() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool over_ = false;
  // Last, so that it is taken back before what its wake-up touches goes.
  http::Client::Watch watch_;
};

}  // namespace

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
  // The bridge's own clock, against which a client measures the age of "valueAt": the board's
  // clock and the browser's need not agree.
  w.Key("now").String(poller::StatusStamp());
  w.EndObject();
  return w.take();
}

void API::status(const Req&, Res& res, const Params&) { writeJSON(res, 200, statusJSON()); }

void API::stream(const Req&, Res& res, const Params& params) {
  setStreamHeaders(res);
  auto state = std::make_shared<StatusStream>(params.client);
  res.set_chunked_content_provider(kEventStream, [this, state](size_t, httplib::DataSink& sink) {
    // A closed tab or a shutdown ends the wait, and the stream, at once.
    if (!state->WaitUntil(state->next)) return false;
    std::string event = "data: " + statusJSON() + "\n\n";
    if (!sink.write(event.data(), event.size())) return false;
    // A repeating timer that never makes up missed ticks: after a slow write one event goes
    // out at once and the rest keep the period.
    state->next += kStatusPeriod;
    if (auto now = Clock::now(); state->next < now) state->next = now;
    return true;
  });
}

}  // namespace velmora::api
