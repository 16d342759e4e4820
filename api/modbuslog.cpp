// Modbus traffic: the recent entries of the traffic log, filtered by gateway and device, and
// the same entries as an event stream that sends what is held and then follows new traffic.
#include <atomic>
#include <chrono>
#include <memory>

#include "api/api.h"
#include "api/respond.h"
#include "api/stream.h"
#include "core/json.h"

namespace velmora::api {
namespace {

std::string entryEvent(const poller::ModbusEntry& e) {
  core::JsonWriter w;
  poller::WriteModbusEntry(w, e);
  return "data: " + w.take() + "\n\n";
}

// One traffic stream: its subscription (cancelled on every way out), the backlog still to
// send and the highest id the backlog covered. The stream waits on its subscription's queue,
// which its client's connection closes when the client goes away or the server stops.
struct TrafficStream {
  poller::Subscription sub;
  std::vector<poller::ModbusEntry> backlog;
  int64_t sentUpTo = 0;
  std::chrono::steady_clock::time_point nextPing;
  std::atomic<bool> over{false};
  http::Client::Watch watch;

  ~TrafficStream() { end(); }
  // Ends the stream from its client's side.
  void clientEnded() {
    over = true;
    sub.queue->Close();
  }
  void end() {
    watch = http::Client::Watch();
    if (sub.cancel) {
      sub.cancel();
      sub.cancel = nullptr;
    }
  }
};

}  // namespace

void API::modbusLog(const Req& req, Res& res, const Params&) {
  auto entries = mgr_.MbLog.Snapshot(parseMbFilter(req), queryInt(req, "since"), queryLimit(req));
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& e : entries) poller::WriteModbusEntry(w, e);
  w.EndArray();
  writeJSON(res, 200, w.take());
}

void API::modbusStream(const Req& req, Res& res, const Params& params) {
  using Clock = std::chrono::steady_clock;
  poller::mbFilter filter = parseMbFilter(req);
  int64_t since = queryInt(req, "since");
  setStreamHeaders(res);
  auto state = std::make_shared<TrafficStream>();
  // Subscribing before taking the backlog leaves no entry out; entries that land in both are
  // recognised by id and sent once.
  state->sub = mgr_.MbLog.Subscribe(filter, kSubscriberBuffer);
  state->backlog = mgr_.MbLog.Snapshot(filter, since, kBacklogLimit);
  state->sentUpTo = state->backlog.empty() ? since : state->backlog.back().ID;
  if (params.client == nullptr) {
    state->over = true;
  } else {
    state->watch = params.client->OnEnd([stream = state.get()] { stream->clientEnded(); });
  }
  res.set_chunked_content_provider(
      kEventStream,
      [this, state](size_t, httplib::DataSink& sink) {
        if (!state->backlog.empty() || state->nextPing == Clock::time_point{}) {
          std::string events;
          for (const auto& e : state->backlog) events += entryEvent(e);
          state->backlog.clear();
          state->nextPing = Clock::now() + kPingPeriod;
          return events.empty() || sink.write(events.data(), events.size());
        }
        for (;;) {
          if (state->over) return false;
          auto now = Clock::now();
          if (now >= state->nextPing) {
            state->nextPing += kPingPeriod;
            if (state->nextPing < now) state->nextPing = now + kPingPeriod;
            return sink.write(": ping\n\n", 8);
          }
          // Until the next entry or the ping; a closed queue ends the wait at once.
          auto entry = state->sub.queue->PopFor(
              std::chrono::duration_cast<std::chrono::milliseconds>(state->nextPing - now) + std::chrono::milliseconds(1));
          if (!entry) {
            if (state->sub.queue->closed()) return false;
            continue;
          }
          if (entry->ID <= state->sentUpTo) continue;
          std::string event = entryEvent(*entry);
          return sink.write(event.data(), event.size());
        }
      },
      [state](bool) { state->end(); });
}

}  // namespace velmora::api
