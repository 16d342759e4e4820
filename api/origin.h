// Refusal of cross-site writes. Writes can switch real equipment, so a request that changes
// state and comes from a page of another site (its Origin names a host other than the one the
// request was sent to) is refused before any handler runs. Requests without Origin (scripts,
// tools) and every GET and HEAD pass.
#pragma once

#include <httplib.h>

#include "api/router.h"

namespace velmora::api {

inline constexpr const char* kCrossSite = "запрос с чужого сайта отклонён";

// True when the request may reach the routes: a GET or HEAD, no Origin header, or an Origin
// whose host (and port) is the request's Host, or X-Forwarded-Host when a proxy set it.
bool SameSiteOrSafe(const httplib::Request& req);

// The dispatch path of the server: refuses a cross-site write with 403 {"error": kCrossSite},
// otherwise hands the request to the router.
void DispatchGuarded(const Router& router, const httplib::Request& req, httplib::Response& res);

}  // namespace velmora::api
