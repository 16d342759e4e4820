/*
 * Implements the router. Handle splits and decodes a pattern the same way requests are split.
 * Dispatch splits the request target with Segments, looks HEAD up as GET, and uses find to choose
 * a route; its wildcard values and the client go to the handler. When no route is found, or the
 * target cannot be split, the fallback runs instead.
 */
#include "api/router.h"

namespace velmora::api {
namespace {

// "{}" also counts as a wildcard; only the braces are checked.
bool isWildcard(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two more characters; for "a%4" (size 3, i=1), 3 >= 3 refuses it.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // The decoded byte may be '/'. Because splitting happens before decoding, "a%2Fb" stays one
    // segment, "a/b".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

bool Router::Segments(std::string_view target, std::vector<std::string>& out) {
  out.clear();
  auto query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  if (target.empty() || target.front() != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t slash = target.find('/', start);
    // Empty segments are kept: "/api/gateways/" gives a trailing "" and so misses the two-segment
    // route, and "/" gives one empty segment.
    std::string_view raw = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string decoded;
    if (!percentDecode(raw, decoded)) return false;
    out.push_back(std::move(decoded));
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::move(method);
  Segments(pattern, route.segments);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

// Among the routes that match, the one with a literal segment at the first place where two
// of them differ wins; registration order plays no part.
const Router::Route* Router::find(const std::string& method, const std::vector<std::string>& path,
                                  RouteParams& params) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.method != method || r.segments.size() != path.size()) continue;
    bool match = true;
    for (size_t i = 0; i < path.size() && match; ++i) {
      if (isWildcard(r.segments[i])) {
        // A wildcard takes any non-empty segment, so "/api/devices/" matches no {id} route.
        match = !path[i].empty();
      } else {
        match = r.segments[i] == path[i];
      }
    }
    if (!match) continue;
    if (best == nullptr) {
      best = &r;
      continue;
    }
    // The two candidates are compared at the first index where one has a wildcard and the other a
    // literal. For "/api/devices/order" that is index 2, so the literal route wins. When no index
    // differs, the earlier match is kept.
    for (size_t i = 0; i < path.size(); ++i) {
      bool bestWild = isWildcard(best->segments[i]), rWild = isWildcard(r.segments[i]);
      if (bestWild != rWild) {
        if (bestWild) best = &r;
        break;
      }
    }
  }
  if (best != nullptr) {
    params.values.clear();
    for (size_t i = 0; i < path.size(); ++i) {
      // Values come only from the winning route, in path order.
      if (isWildcard(best->segments[i])) params.values.push_back(path[i]);
    }
  }
  return best;
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res, http::Client* client) const {
  RouteParams params;
  params.client = client;
  std::vector<std::string> path;
  const Route* route = nullptr;
  // The raw target is preferred, so escapes like %2F are still intact when splitting; path is used
  // only when target is empty.
  if (Segments(req.target.empty() ? req.path : req.target, path)) {
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    route = find(method, path, params);
  }
  if (route != nullptr) {
    route->handler(req, res, params);
  } else if (fallback_) {
    fallback_(req, res, params);
  }
}

}  // namespace velmora::api
