// Live status: one snapshot of gateways, parameters and the broker connection, and the same
// object as an event stream, one event at once and then one every 1.5 seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string_view>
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
// rather than copied over and over while it grows (a quarter of a megabyte with 2,000
// parameters, on a board where every such copy stays with the allocator for a while).
std::atomic<size_t> lastStatusSize{0};

// The server copies every piece it is given twice (into its chunk, then into the chunk's
// frame); handed over in pieces, those copies stay small instead of two more whole texts.
constexpr size_t kEventPiece = 16 * 1024;

bool writeEvent(httplib::DataSink& sink, std::string_view json) {
  if (!sink.write("data: ", 6)) return false;
  for (size_t at = 0; at < json.size(); at += kEventPiece) {
    if (!sink.write(json.data() + at, std::min(kEventPiece, json.size() - at))) return false;
  }
  return sink.write("\n\n", 2);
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

// The parameters are written straight from the manager's table: a copy of it would be larger
// than the text itself.
std::string API::statusJSON() {
  mqtt::ConnStatus broker = mqtt_.Status();
  core::JsonWriter w;
  const size_t last = lastStatusSize.load(std::memory_order_relaxed);
  w.Reserve(last + last / 8 + 256);
  w.BeginObject();
  w.Key("gateways").BeginArray();
  for (const auto& g : mgr_.GatewayStatuses()) poller::WriteGatewayStatus(w, g);
  w.EndArray();
  w.Key("mqtt").BeginObject().Key("error").String(broker.lastErr).Key("state").String(broker.state).EndObject();
  w.Key("params").BeginArray();
  mgr_.EachParamStatus([&w](const poller::ParamStatus& p) { poller::WriteParamStatus(w, p); });
  w.EndArray();
  // The bridge's own clock, against which a client measures the age of "valueAt": the board's
  // clock and the browser's need not agree.
  w.Key("now").String(poller::StatusStamp());
  w.EndObject();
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
    if (!writeEvent(sink, statusJSON())) return false;
    // A repeating timer that never makes up missed ticks: after a slow write one event goes
    // out at once and the rest keep the period.
    state->next += kStatusPeriod;
    if (auto now = Clock::now(); state->next < now) state->next = now;
    return true;
  });
}

}  // namespace velmora::api
