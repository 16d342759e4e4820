// The JSON form of a snapshot (GET /api/diag).
#include <string>

#include "core/json.h"
#include "diag/report.h"

namespace velmora::diag {
namespace {

// Each counter goes out as a signed 64-bit integer, and the command ends are nested under
// "commands".
void counts(core::JsonWriter& w, const Counts& c) {
  w.BeginObject();
  w.Key("requests").Int(static_cast<int64_t>(c.requests));
  w.Key("answers").Int(static_cast<int64_t>(c.answers));
  w.Key("timeouts").Int(static_cast<int64_t>(c.timeouts));
  w.Key("crcErrors").Int(static_cast<int64_t>(c.crcErrors));
  w.Key("framingErrors").Int(static_cast<int64_t>(c.framingErrors));
  w.Key("exceptions").Int(static_cast<int64_t>(c.exceptions));
  // Only the codes that came, by number; "other" for codes outside 1..11.
  w.Key("exceptionsByCode").BeginObject();
  // A code with a zero count gets no key, so an empty object means no exception answers came.
  for (size_t code = 1; code < kExceptionSlots; ++code) {
    if (c.byCode[code] != 0) w.Key(std::to_string(code)).Int(static_cast<int64_t>(c.byCode[code]));
  }
  if (c.byCode[0] != 0) w.Key("other").Int(static_cast<int64_t>(c.byCode[0]));
  w.EndObject();
  w.Key("otherErrors").Int(static_cast<int64_t>(c.otherErrors));
  w.Key("reconnects").Int(static_cast<int64_t>(c.reconnects));
  w.Key("connectFailures").Int(static_cast<int64_t>(c.connectFailures));
  w.Key("commands").BeginObject();
  w.Key("written").Int(static_cast<int64_t>(c.written));
  w.Key("failed").Int(static_cast<int64_t>(c.failed));
  w.Key("refused").Int(static_cast<int64_t>(c.refused));
  w.Key("expired").Int(static_cast<int64_t>(c.expired));
  w.Key("dropped").Int(static_cast<int64_t>(c.dropped));
  w.EndObject();
  w.Key("busyMs").Int(static_cast<int64_t>(c.busyMs));
  w.EndObject();
}

// All four figures are 0 when the ring is empty; `samples` tells that apart from real zero
// durations.
void window(core::JsonWriter& w, const Window::Figures& f) {
  w.BeginObject();
  w.Key("samples").Int(static_cast<int64_t>(f.samples));
  w.Key("median").Int(f.median);
  w.Key("p95").Int(f.p95);
  w.Key("max").Int(f.max);
  w.EndObject();
}

// A gateway entry carries only gatewayId plus the line fields and queue length; a device entry
// carries its own id and its gateway's, and none of the line fields.
void figures(core::JsonWriter& w, const Figures& f, bool isGateway) {
  w.BeginObject();
  if (isGateway) {
    w.Key("gatewayId").Int(f.id);
  } else {
    w.Key("deviceId").Int(f.id);
    w.Key("gatewayId").Int(f.gatewayID);
  }
  w.Key("name").String(f.name);
  if (isGateway) {
    w.Key("lineShared").Bool(f.lineShared);
    if (f.lineShared) {
      // The share is computed only for a shared line, so any other gateway gets null rather than
      // 0.
      w.Key("busyShare").Real(f.busyShare);
    } else {
      w.Key("busyShare").Null();
    }
    // Taken from the totals since start: accepted commands less those that left the queue.
    w.Key("queued").Int(static_cast<int64_t>(f.total.queued()));
  }
  w.Key("total");
  counts(w, f.total);
  w.Key("sinceReset");
  counts(w, f.sinceReset);
  w.Key("secondsSinceReset").Real(f.secondsSinceReset);
  w.Key("rttMs");
  window(w, f.rtt);
  w.Key("lagMs");
  window(w, f.lag);
  // The last hour, oldest minute first: requests, errors and the mean and longest round trip.
  w.Key("hour").BeginArray();
  for (const Minute& m : f.hour) {
    // rttSumMs holds answered requests only, so the mean divides by requests less errors: 2
    // requests with 1 error and a sum of 10 give [2, 1, 10.0, max]. A minute with nothing
    // answered, quiet ones included, gets null.
    const uint32_t answered = m.requests - m.errors;
    w.BeginArray().Int(m.requests).Int(m.errors);
    if (answered > 0) {
      w.Real(static_cast<double>(m.rttSumMs) / answered);
    } else {
      w.Null();
    }
    w.Int(m.rttMaxMs).EndArray();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

// Gateways and devices are written in the order the snapshot holds them.
void WriteDiag(core::JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("uptimeSeconds").Real(s.uptimeSeconds);
  // The ring's capacity, so a reader can tell when `samples` has reached its limit.
  w.Key("windowSamples").Int(static_cast<int64_t>(Window::kSize));
  w.Key("gateways").BeginArray();
  for (const Figures& f : s.gateways) figures(w, f, true);
  w.EndArray();
  w.Key("devices").BeginArray();
  for (const Figures& f : s.devices) figures(w, f, false);
  w.EndArray();
  w.EndObject();
}

}  // namespace velmora::diag
