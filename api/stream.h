// What the two event streams share: their headers, the period of the liveness checks, and
// the reading of the traffic filters from the query.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "poller/modbuslog.h"

namespace velmora::api {

inline constexpr const char* kEventStream = "text/event-stream";
// How often a waiting stream asks whether its client is gone or the process is stopping.
inline constexpr std::chrono::milliseconds kStreamCheck{100};
inline constexpr std::chrono::milliseconds kStatusPeriod{1500};
inline constexpr std::chrono::seconds kPingPeriod{20};
inline constexpr int kBacklogLimit = 500;
inline constexpr int kSubscriberBuffer = 256;

void setStreamHeaders(httplib::Response& res);

// A signed 64-bit decimal from the query: missing or not a number gives 0, a number beyond the
// 64-bit range gives the nearest limit.
int64_t queryInt(const httplib::Request& req, const char* name);
// "gateway" and "device" as the traffic filter.
poller::mbFilter parseMbFilter(const httplib::Request& req);
// "limit": missing, not a number, 0 or negative give 500.
int queryLimit(const httplib::Request& req);

}  // namespace velmora::api
