// The HTTP API's handler set: it holds the long-lived service objects it needs and registers
// every route of the API on the router.
#pragma once

#include <string>

#include "api/router.h"
#include "core/store.h"
#include "library/librarystore.h"
#include "mqtt/mqttmgr.h"
#include "poller/poller.h"

namespace velmora::api {

inline constexpr const char* kAPIVersion = "1.2.38";

class API {
 public:
  API(core::Store& store, library::LibraryStore& lib, mqtt::MQTTManager& mqtt, poller::Manager& mgr)
      : store_(store), lib_(lib), mqtt_(mqtt), mgr_(mgr) {}

  // Registers every API route on the router.
  void Routes(Router& router);

 private:
  void version(const httplib::Request& req, httplib::Response& res, const RouteParams& params);
  void meta(const httplib::Request& req, httplib::Response& res, const RouteParams& params);

  core::Store& store_;
  library::LibraryStore& lib_;
  mqtt::MQTTManager& mqtt_;
  poller::Manager& mgr_;
};

// The static files of the web interface, with caching switched off (noCache); unknown paths
// and every method but GET and HEAD get 404 with a short plain-text body.
void serveStatic(const httplib::Request& req, httplib::Response& res, const RouteParams& params);

// The request log line: method and path without the query, except for the status stream.
void logRequests(const httplib::Request& req);

}  // namespace velmora::api
