#include "api/api.h"

#include "api/respond.h"
#include "core/buildtime.h"
#include "core/json.h"
#include "core/log.h"
#include "core/models.h"
#include "web/webfiles.h"

namespace velmora::api {

void API::Routes(Router& router) {
  auto bind = [this](auto method) {
    return [this, method](const httplib::Request& req, httplib::Response& res, const RouteParams& params) {
      (this->*method)(req, res, params);
    };
  };
  router.Handle("GET", "/api/version", bind(&API::version));
  router.Handle("GET", "/api/meta", bind(&API::meta));
}

void API::version(const httplib::Request&, httplib::Response& res, const RouteParams&) {
  core::JsonWriter w;
  w.BeginObject().Key("buildTime").String(core::buildTime()).Key("version").String(kAPIVersion).EndObject();
  writeJSON(res, 200, w.take());
}

void API::meta(const httplib::Request&, httplib::Response& res, const RouteParams&) {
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
  core::Log(req.method + " " + req.path);
}

}  // namespace velmora::api
