// What the two event streams share: their headers, their periods, and the reading of the
// traffic filters from the query. A stream waits for its next event without looking at the
// clock in between: its client's connection wakes it when the client goes away or the server
// stops (api/http/client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "poller/modbuslog.h"

namespace velmora::api {

inline constexpr const char* kEventStream = "text/event-stream";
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
