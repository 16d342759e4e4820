/*
 * Registers the API's handlers with the router and implements the small ones shared by the whole
 * server. These are the version and metadata answers, the embedded static files and the request
 * log filter. Each route is a member function bound to this object, so the API must outlive the
 * router. The larger handlers live in their own files, but they all share the store, library, MQTT
 * and poller references held here.
 */
#include "api/api.h"

#include "api/respond.h"
#include "core/buildtime.h"
#include "core/json.h"
#include "core/log.h"
#include "core/models.h"
#include "web/webfiles.h"

namespace velmora::api {

void API::Routes(Router& router) {
  // Turns a member function pointer into a router handler that captures this and calls it with the
  // request, response and path parameters.
  auto bind = [this](auto method) {
    return [this, method](const httplib::Request& req, httplib::Response& res, const RouteParams& params) {
      (this->*method)(req, res, params);
    };
  };
  router.Handle("GET", "/api/version", bind(&API::version));
  router.Handle("GET", "/api/meta", bind(&API::meta));
  router.Handle("GET", "/api/gateways", bind(&API::listGateways));
  router.Handle("POST", "/api/gateways", bind(&API::createGateway));
  router.Handle("PUT", "/api/gateways/{id}", bind(&API::updateGateway));
  router.Handle("DELETE", "/api/gateways/{id}", bind(&API::deleteGateway));
  router.Handle("GET", "/api/gateways/{id}/devices", bind(&API::listDevicesByGateway));
  router.Handle("GET", "/api/devices", bind(&API::listAllDevices));
  router.Handle("POST", "/api/devices", bind(&API::createDevice));
  router.Handle("GET", "/api/devices/{id}", bind(&API::getDevice));
  router.Handle("PUT", "/api/devices/{id}", bind(&API::updateDevice));
  router.Handle("DELETE", "/api/devices/{id}", bind(&API::deleteDevice));
  router.Handle("PUT", "/api/devices/order", bind(&API::reorderDevices));
  router.Handle("PUT", "/api/devices/{id}/params/order", bind(&API::reorderParams));
  router.Handle("PUT", "/api/devices/{id}/rename", bind(&API::renameDevice));
  router.Handle("PUT", "/api/params/{id}/rename", bind(&API::renameParam));
  router.Handle("POST", "/api/devices/{id}/params", bind(&API::addParam));
  router.Handle("PUT", "/api/params/{id}", bind(&API::updateParam));
  router.Handle("DELETE", "/api/params/{id}", bind(&API::deleteParam));
  router.Handle("POST", "/api/params/{id}/command", bind(&API::paramCommand));
  router.Handle("GET", "/api/export", bind(&API::exportSettings));
  router.Handle("POST", "/api/import", bind(&API::importSettings));
  router.Handle("GET", "/api/mqtt", bind(&API::getMQTT));
  router.Handle("PUT", "/api/mqtt", bind(&API::saveMQTT));
  router.Handle("GET", "/api/status", bind(&API::status));
  router.Handle("GET", "/api/stream", bind(&API::stream));
  router.Handle("GET", "/api/modbus/log", bind(&API::modbusLog));
  router.Handle("GET", "/api/modbus/stream", bind(&API::modbusStream));
  // Value history (api/history.cpp).
  router.Handle("GET", "/api/params/{id}/history", bind(&API::paramHistory));
  // Bus diagnostics.
  router.Handle("GET", "/api/diag", bind(&API::diagnostics));
  router.Handle("POST", "/api/diag/reset", bind(&API::resetDiagnostics));
  // Registered outside /api/, so when a password is set, a scrape without a token gets 401 with
  // the login page rather than the JSON error.
  router.Handle("GET", "/metrics", bind(&API::metrics));
}

void API::reloadDeviceGateway(int64_t deviceID) {
  // If the device cannot be read, for example because it was just deleted, no gateway is reloaded
  // and no error is reported.
  if (auto device = store_.GetDevice(deviceID)) mgr_.ReloadGateway(device->GatewayID);
}

void API::version(const httplib::Request&, httplib::Response& res, const RouteParams&) {
  core::JsonWriter w;
  // An open route under access control and the watchdog's probe, so it reads only build constants
  // and never touches the store.
  w.BeginObject().Key("buildTime").String(core::buildTime()).Key("version").String(kAPIVersion).EndObject();
  writeJSON(res, 200, w.take());
}

void API::meta(const httplib::Request&, httplib::Response& res, const RouteParams&) {
  // Built once on the first call; static local initialisation is thread-safe, and every later
  // request sends the same string.
  static const std::string body = [] {
    core::JsonWriter w;
    auto list = [&w](const char* key, const std::vector<std::string>& values) {
      w.Key(key).BeginArray();
      for (const auto& v : values) w.String(v);
      w.EndArray();
    };
    w.BeginObject();
    list("accesses", Accesses());
    list("dataTypes", DataTypes());
    w.Key("deviceTypes").BeginArray();
    for (const auto& t : DeviceTypes()) {
      w.BeginObject().Key("icon").String(t.icon).Key("id").String(t.id).Key("name").String(t.name).EndObject();
    }
    w.EndArray();
    list("icons", Icons());
    list("orders", Orders());
    list("parities", Parities());
    list("regTypes", RegTypes());
    list("widgets", Widgets());
    w.EndObject();
    return w.take();
  }();
  writeJSON(res, 200, body);
}

void serveStatic(const httplib::Request& req, httplib::Response& res, const RouteParams&) {
  res.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
  const web::EmbeddedFile* file = nullptr;
  // Other methods never look a file up, so a POST to an existing file also gets 404.
  if (req.method == "GET" || req.method == "HEAD") file = web::FindFile(req.path);
  if (file == nullptr) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(std::string(file->data, file->size), std::string(web::ContentType(file->path)));
}

void logRequests(const httplib::Request& req) {
  if (req.path == "/api/stream") return;
  // Only the watchdog's own User-Agent is skipped; other clients calling /api/version are still
  // logged.
  if (req.path == "/api/version" && req.get_header_value("User-Agent") == kWatchdogAgent) return;
  core::Log(req.method + " " + req.path);
}

}  // namespace velmora::api
