// The Prometheus text exposition of a snapshot (GET /metrics). Gateway and device figures are
// separate families, so that a sum over one never counts a request twice. Counters are the
// figures since start: a reset on the page changes only the "since reset" view of /api/diag,
// never a series Prometheus has already seen grow.
#include <charconv>
#include <string>

#include "diag/report.h"

namespace velmora::diag {
namespace {

// std::to_chars with no format gives the shortest text that reads back as the same double, so 250
// ms divided by 1000 prints as 0.25. If the conversion fails, the sample still gets a value:
// "NaN", which the text format accepts.
std::string number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

// Gathers the whole exposition in one string. Call family for a name before its samples so that
// HELP and TYPE come first. take moves the text out, so call it once, at the end.
class Text {
 public:
  // Writes two lines, for example "# HELP velmora_uptime_seconds Seconds since the bridge started"
  // and then "# TYPE velmora_uptime_seconds gauge". The name and help are copied as given.
  void family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // One sample; `labels` is the rendered label list without braces ("" for none).
  void sample(std::string_view name, const std::string& labels, std::string_view value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // std::to_string writes plain decimal digits with no exponent. Its temporary lives until the end
  // of the full expression, so the view passed on stays valid for the whole call.
  void sample(std::string_view name, const std::string& labels, uint64_t value) {
    sample(name, labels, std::string_view(std::to_string(value)));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The value is escaped and the key is not. For example, label("kind", "crc") gives kind="crc".
std::string label(const char* key, std::string_view value) {
  return std::string(key) + "=\"" + EscapeLabel(value) + "\"";
}

// Process-level series pass "" as labels, so the extra label then stands alone and gets no leading
// comma.
std::string with(const std::string& labels, const std::string& more) {
  return labels.empty() ? more : labels + "," + more;
}

// Device series also carry their gateway's id. Then devices with the same id under two gateways
// stay separate series, and a sum by gateway needs no join. Device 10 "Котёл" of gateway 1 gives
// gateway="1",device="10",device_name="Котёл".
std::string labelsOf(const Figures& f, bool isGateway) {
  if (isGateway) return label("gateway", std::to_string(f.id)) + "," + label("gateway_name", f.name);
  return label("gateway", std::to_string(f.gatewayID)) + "," + label("device", std::to_string(f.id)) + "," +
         label("device_name", f.name);
}

// The bus families of one level ("gateway" or "device").
void bus(Text& t, const std::vector<Figures>& all, bool isGateway) {
  // The level prefix puts gateway and device figures in different families, so a sum over one
  // family counts each request once.
  const std::string level = isGateway ? "velmora_gateway_" : "velmora_device_";
  const char* who = isGateway ? "gateway" : "device";
  auto name = [&](const char* stem) { return level + stem; };

  // The std::string built for the name and help is a temporary that lives to the end of the
  // statement, so the pointer from c_str stays valid while family copies it.
  t.family(name("requests_total").c_str(), "counter", (std::string("Modbus requests sent, per ") + who).c_str());
  for (const Figures& f : all) t.sample(name("requests_total"), labelsOf(f, isGateway), f.total.requests);

  t.family(name("answers_total").c_str(), "counter", "Requests answered with a valid answer");
  for (const Figures& f : all) t.sample(name("answers_total"), labelsOf(f, isGateway), f.total.answers);

  t.family(name("errors_total").c_str(), "counter",
           "Failed requests by kind: timeout, crc, framing, exception, other (connection and system errors)");
  for (const Figures& f : all) {
    const std::string l = labelsOf(f, isGateway);
    // All five kinds are written even when they are zero, so each gateway or device has its full
    // set of error series from the first scrape.
    const std::pair<const char*, uint64_t> kinds[] = {{"timeout", f.total.timeouts},
                                                      {"crc", f.total.crcErrors},
                                                      {"framing", f.total.framingErrors},
                                                      {"exception", f.total.exceptions},
                                                      {"other", f.total.otherErrors}};
    for (const auto& [kind, n] : kinds) t.sample(name("errors_total"), with(l, label("kind", kind)), n);
  }

  t.family(name("exceptions_total").c_str(), "counter", "Exception answers by code (\"other\" beyond 11)");
  for (const Figures& f : all) {
    const std::string l = labelsOf(f, isGateway);
    // Slots from 1 upward hold their own code, and slot 0 holds the codes beyond the table,
    // written as code="other". Counts of zero are skipped, so only codes that occurred appear.
    for (size_t code = 1; code < kExceptionSlots; ++code) {
      if (f.total.byCode[code] != 0) t.sample(name("exceptions_total"), with(l, label("code", std::to_string(code))), f.total.byCode[code]);
    }
    if (f.total.byCode[0] != 0) t.sample(name("exceptions_total"), with(l, label("code", "other")), f.total.byCode[0]);
  }

  t.family(name("commands_total").c_str(), "counter", "Commands by how they ended");
  for (const Figures& f : all) {
    const std::string l = labelsOf(f, isGateway);
    const std::pair<const char*, uint64_t> ends[] = {{"written", f.total.written},
                                                     {"failed", f.total.failed},
                                                     {"refused", f.total.refused},
                                                     {"expired", f.total.expired},
                                                     {"dropped", f.total.dropped}};
    // As with the errors, every outcome is written, zeros included.
    for (const auto& [end, n] : ends) t.sample(name("commands_total"), with(l, label("outcome", end)), n);
  }

  // pick returns a reference, so no Histogram is copied. The bounds are kept in milliseconds and
  // written in seconds, as the _seconds names say.
  auto histogram = [&](const char* stem, const char* help, auto pick) {
    const std::string n = name(stem);
    t.family(n.c_str(), "histogram", help);
    for (const Figures& f : all) {
      const Histogram& h = pick(f);
      const std::string l = labelsOf(f, isGateway);
      for (size_t i = 0; i < Histogram::kBoundsMs.size(); ++i) {
        t.sample(n + "_bucket", with(l, label("le", number(Histogram::kBoundsMs[i] / 1000.0))), h.buckets()[i]);
      }
      // The +Inf bucket is the count itself, so it covers every sample, including those above the
      // last bound.
      t.sample(n + "_bucket", with(l, label("le", "+Inf")), h.count());
      // The sum is also kept in milliseconds and is divided by 1000 here. A total of 1500 ms is
      // written as 1.5.
      t.sample(n + "_sum", l, std::string_view(number(static_cast<double>(h.sumMs()) / 1000.0)));
      t.sample(n + "_count", l, h.count());
    }
  };
  histogram("round_trip_seconds", "Round-trip time of answered requests",
            [](const Figures& f) -> const Histogram& { return f.rttHist; });
  histogram("read_lag_seconds", "How late due reads started against their schedule",
            [](const Figures& f) -> const Histogram& { return f.lagHist; });
}

}  // namespace

// Only backslash, double quote and line feed are changed. Every other byte, including UTF-8 text,
// is copied unchanged. The reserve is a lower bound, since escapes only lengthen the text.
std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// bus runs once per level, and each gateway-only or process family is announced once here. So
// within one call no TYPE line repeats.
std::string Metrics(const Snapshot& s, const ProcessFigures& p) {
  Text t;
  bus(t, s.gateways, true);

  t.family("velmora_gateway_reconnects_total", "counter", "Connections made again after an earlier one");
  for (const Figures& f : s.gateways) t.sample("velmora_gateway_reconnects_total", labelsOf(f, true), f.total.reconnects);
  t.family("velmora_gateway_connect_failures_total", "counter", "Connection attempts that failed");
  for (const Figures& f : s.gateways) {
    t.sample("velmora_gateway_connect_failures_total", labelsOf(f, true), f.total.connectFailures);
  }
  t.family("velmora_gateway_line_busy_ratio", "gauge",
           "Share of the last five minutes the line spent in requests (serial and RTU over TCP)");
  for (const Figures& f : s.gateways) {
    // Gateways not described as shared get no sample at all rather than a 0, so a Modbus TCP line
    // is never shown as idle.
    if (f.lineShared) t.sample("velmora_gateway_line_busy_ratio", labelsOf(f, true), std::string_view(number(f.busyShare)));
  }
  t.family("velmora_gateway_command_queue_length", "gauge", "Commands waiting in the gateway's queue");
  for (const Figures& f : s.gateways) {
    t.sample("velmora_gateway_command_queue_length", labelsOf(f, true), f.total.queued());
  }

  bus(t, s.devices, false);

  t.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes");
  // An empty label string makes sample write the bare name, as in "process_resident_memory_bytes
  // 1024".
  t.sample("process_resident_memory_bytes", "", p.residentBytes);
  t.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds");
  t.sample("process_cpu_seconds_total", "", std::string_view(number(p.cpuSeconds)));
  t.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds");
  t.sample("process_start_time_seconds", "", std::string_view(number(p.startTimeSeconds)));
  t.family("velmora_uptime_seconds", "gauge", "Seconds since the bridge started");
  t.sample("velmora_uptime_seconds", "", std::string_view(number(s.uptimeSeconds)));
  t.family("velmora_broker_up", "gauge", "1 while the MQTT broker connection is online");
  // The value is 1 only for the exact word "online". Any other state word gives 0.
  t.sample("velmora_broker_up", "", p.brokerState == "online" ? 1 : 0);
  t.family("velmora_broker_state", "gauge", "The broker connection's state, as a label of a series valued 1");
  // The value is always 1, and the state word is carried, escaped, in the label.
  t.sample("velmora_broker_state", label("state", p.brokerState), 1);
  t.family("velmora_values_published_total", "counter", "Values handed to the broker because they changed");
  t.sample("velmora_values_published_total", "", p.valuesPublished);
  t.family("velmora_broker_outbox_length", "gauge", "Messages waiting to be handed to the MQTT client library");
  t.sample("velmora_broker_outbox_length", "", p.outboxLength);
  return t.take();
}

}  // namespace velmora::diag
