// Live status: one snapshot of gateways, parameters and the broker connection, and the same
// object as an event stream, one event at once and then one every 1.5 seconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "api/api.h"
#include "api/respond.h"
#include "api/stream.h"
#include "core/json.h"

namespace velmora::api {
namespace {

using Clock = std::chrono::steady_clock;

// The size of the last status text, so that the next is written into room of its size at once
// rather than copied over and over while it grows (a third of a megabyte with 2,000
// parameters, on a board where every such copy stays with the allocator for a while).
std::atomic<size_t> lastStatusSize{0};

// A stream's event leaves in pieces of about this size as it is written, so an open stream
// never holds a whole status text (nor the server's two copies of what it is given).
constexpr size_t kEventPiece = 16 * 1024;

// The status object; `between` is called after every group of parameters (see
// Manager::EachParamStatus) and may hand on what has been written so far. False when it did.
bool writeStatus(poller::Manager& mgr, mqtt::MQTTManager& broker, core::JsonWriter& w,
                 const std::function<bool()>& between = {}) {
  mqtt::ConnStatus conn = broker.Status();
  w.BeginObject();
  w.Key("gateways").BeginArray();
  for (const auto& g : mgr.GatewayStatuses()) poller::WriteGatewayStatus(w, g);
  w.EndArray();
  w.Key("mqtt").BeginObject().Key("error").String(conn.lastErr).Key("state").String(conn.state).EndObject();
  w.Key("params").BeginArray();
  // Straight from the manager's table: a copy of it would be larger than the text itself.
  if (!mgr.EachParamStatus([&w](const poller::ParamStatus& p) { poller::WriteParamStatus(w, p); }, between)) {
    return false;
  }
  w.EndArray();
  // The bridge's own clock, against which a client measures the age of "valueAt": the board's
  // clock and the browser's need not agree.
  w.Key("now").String(poller::StatusStamp());
  w.EndObject();
  return true;
}

bool handOn(httplib::DataSink& sink, core::JsonWriter& w) {
  std::string piece = w.take();  // the writer goes on after what it has handed over
  return piece.empty() || sink.write(piece.data(), piece.size());
}

bool writeEvent(httplib::DataSink& sink, poller::Manager& mgr, mqtt::MQTTManager& broker) {
  if (!sink.write("data: ", 6)) return false;
  core::JsonWriter w;
  auto between = [&] { return w.str().size() < kEventPiece || handOn(sink, w); };
  if (!writeStatus(mgr, broker, w, between)) return false;
  return handOn(sink, w) && sink.write("\n\n", 2);
}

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
  core::JsonWriter w;
  const size_t last = lastStatusSize.load(std::memory_order_relaxed);
  w.Reserve(last + last / 8 + 256);
  writeStatus(mgr_, mqtt_, w);
  lastStatusSize.store(w.str().size(), std::memory_order_relaxed);
  return w.take();
}

void API::status(const Req&, Res& res, const Params&) { writeJSON(res, 200, statusJSON()); }

void API::stream(const Req&, Res& res, const Params& params) {
  setStreamHeaders(res);
  auto state = std::make_shared<StatusStream>(params.client);
  res.set_chunked_content_provider(kEventStream, [this, state](size_t, httplib::DataSink& sink) {
    // A closed tab or a shutdown ends the wait, and the stream, at once.
    if (!state->WaitUntil(state->next)) return false;
    if (!writeEvent(sink, mgr_, mqtt_)) return false;
    // A repeating timer that never makes up missed ticks: after a slow write one event goes
    // out at once and the rest keep the period.
    state->next += kStatusPeriod;
    if (auto now = Clock::now(); state->next < now) state->next = now;
    return true;
  });
}

}  // namespace velmora::api
