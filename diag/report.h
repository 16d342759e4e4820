// The two faces of a diagnostics snapshot: the JSON object of GET /api/diag, and the
// Prometheus text exposition of GET /metrics with the process figures beside it.
#pragma once

#include <cstdint>
#include <string>

#include "diag/diagnostics.h"

namespace velmora::core {
class JsonWriter;
}

namespace velmora::diag {

// What the process knows of itself besides the bus, read when /metrics is asked for.
struct ProcessFigures {
  uint64_t residentBytes = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  std::string brokerState;      // the broker manager's state word ("online", ...)
  uint64_t valuesPublished = 0;
  uint64_t outboxLength = 0;    // messages waiting to be handed to the MQTT library
};

// Resident memory and CPU time from /proc/self, and the start time of the process; a figure that
// cannot be read stays 0.
ProcessFigures ReadProcess();

void WriteDiag(core::JsonWriter& w, const Snapshot& s);

// Prometheus text format 0.0.4: HELP and TYPE for every family, label values escaped.
std::string Metrics(const Snapshot& s, const ProcessFigures& p);

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view value);

}  // namespace velmora::diag
