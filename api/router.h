// Method-and-path routing for the API: exact paths, "{id}" wildcards that match one non-empty
// segment, literal segments winning over wildcards, GET answering HEAD. Whatever no route takes
// goes to the fallback (the static files), so the API never answers 405.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "api/http/client.h"

namespace velmora::api {

// What routing hands a handler besides the request: the wildcard values of the matched route,
// in path order, percent-decoded, and the connection the request came on (none when the router
// is driven without a server).
struct RouteParams {
  std::vector<std::string> values;
  http::Client* client = nullptr;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&, const RouteParams&)>;

class Router {
 public:
  void Handle(std::string method, std::string_view pattern, Handler handler);
  void Fallback(Handler handler) { fallback_ = std::move(handler); }
  // Finds the route for the request and runs it, or the fallback.
  void Dispatch(const httplib::Request& req, httplib::Response& res, http::Client* client = nullptr) const;

  // Splits a raw request target into percent-decoded path segments (the query is dropped).
  // Returns false for a malformed escape.
  static bool Segments(std::string_view target, std::vector<std::string>& out);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{...}" marks a wildcard
    Handler handler;
  };
  const Route* find(const std::string& method, const std::vector<std::string>& path, RouteParams& params) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace velmora::api
