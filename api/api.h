// The HTTP API's handler set: it holds the long-lived service objects it needs and registers
// every route of the API on the router.
#pragma once

#include <functional>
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
  using Req = httplib::Request;
  using Res = httplib::Response;
  using Params = RouteParams;

  void version(const Req& req, Res& res, const Params& params);
  void meta(const Req& req, Res& res, const Params& params);

  // api/gateways.cpp
  void listGateways(const Req& req, Res& res, const Params& params);
  void createGateway(const Req& req, Res& res, const Params& params);
  void updateGateway(const Req& req, Res& res, const Params& params);
  void deleteGateway(const Req& req, Res& res, const Params& params);
  void listDevicesByGateway(const Req& req, Res& res, const Params& params);

  // api/devices.cpp
  void listAllDevices(const Req& req, Res& res, const Params& params);
  void createDevice(const Req& req, Res& res, const Params& params);
  void getDevice(const Req& req, Res& res, const Params& params);
  void updateDevice(const Req& req, Res& res, const Params& params);
  void deleteDevice(const Req& req, Res& res, const Params& params);
  void reorderDevices(const Req& req, Res& res, const Params& params);
  void reorderParams(const Req& req, Res& res, const Params& params);
  void renameDevice(const Req& req, Res& res, const Params& params);

  // api/params.cpp
  void renameParam(const Req& req, Res& res, const Params& params);
  void addParam(const Req& req, Res& res, const Params& params);
  void updateParam(const Req& req, Res& res, const Params& params);
  void deleteParam(const Req& req, Res& res, const Params& params);

  // api/mqtt.cpp
  void paramCommand(const Req& req, Res& res, const Params& params);
  void getMQTT(const Req& req, Res& res, const Params& params);
  void saveMQTT(const Req& req, Res& res, const Params& params);

  // api/backup.cpp
  void exportSettings(const Req& req, Res& res, const Params& params);
  void importSettings(const Req& req, Res& res, const Params& params);

  // api/status.cpp
  void status(const Req& req, Res& res, const Params& params);
  void stream(const Req& req, Res& res, const Params& params);
  std::string statusJSON();

  // api/modbuslog.cpp
  void modbusLog(const Req& req, Res& res, const Params& params);
  void modbusStream(const Req& req, Res& res, const Params& params);

  // api/history.cpp
  void paramHistory(const Req& req, Res& res, const Params& params);
  // api/diag.cpp: bus diagnostics and the Prometheus scrape.
  void diagnostics(const Req& req, Res& res, const Params& params);
  void resetDiagnostics(const Req& req, Res& res, const Params& params);
  void metrics(const Req& req, Res& res, const Params& params);

  // Reloads the gateway of a device when the device can be read; silent otherwise.
  void reloadDeviceGateway(int64_t deviceID);

  core::Store& store_;
  library::LibraryStore& lib_;
  mqtt::MQTTManager& mqtt_;
  poller::Manager& mgr_;
};

// The static files of the web interface, with caching switched off (noCache); unknown paths
// and every method but GET and HEAD get 404 with a short plain-text body.
void serveStatic(const httplib::Request& req, httplib::Response& res, const RouteParams& params);

// The User-Agent of the service watchdog's own probe of GET /api/version; that probe is not
// logged, or the log would gain a line every few seconds.
inline constexpr const char* kWatchdogAgent = "velmora-watchdog";

// The request log line: method and path without the query, except for the status stream and
// the watchdog's probe.
void logRequests(const httplib::Request& req);

}  // namespace velmora::api
