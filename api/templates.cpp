/*
 * Serves the template library over HTTP: listing and deleting templates, creating a device from
 * one, and carrying a template's changes into a device bound to it. The handlers of TemplateRoutes
 * share one store, library and poller manager. The two device routes first check each template
 * parameter with checkTemplate, then change the store, then reload the device's gateway so its
 * runner sees the change. RegisterTemplateRoutes owns the handler object through a shared pointer
 * held by each registered closure.
 */
#include "api/templates.h"

#include <string>

#include "api/respond.h"
#include "core/json.h"
#include "core/models_json.h"
#include "core/validate.h"
#include "library/apply.h"
#include "library/template_json.h"

namespace velmora::api {
namespace {

std::string slaveAddressInUse(int32_t slave) {
  return "Modbus-адрес " + std::to_string(slave) + " уже занят другим устройством на этом шлюзе";
}

struct FromTemplateRequest {
  std::string templateID;
  int64_t gatewayID = 0;
  std::string name;
  int32_t slaveID = 0;
  std::string mqttPrefix;
};

// Any failure reported by JsonFields gives kBadJSON; a zero slave id and an empty name are filled
// in later by createFromTemplate.
Result<FromTemplateRequest> decodeFromTemplate(const std::string& body) {
  auto value = core::ParseFirstValue(body);
  if (!value) return Fail(kBadJSON);
  FromTemplateRequest r;
  core::JsonFields fields(*value);
  fields.Str("templateId", r.templateID)
      .I64("gatewayId", r.gatewayID)
      .Str("name", r.name)
      .I32("slaveId", r.slaveID)
      .Str("mqttPrefix", r.mqttPrefix);
  if (!fields.ok()) return Fail(kBadJSON);
  return r;
}

// The full refresh rewrites register maps, so only an explicit, exact yes asks for it.
bool fullFlag(const httplib::Request& req) {
  if (!req.has_param("full")) return false;
  std::string v = req.get_param_value("full");
  // Anything else, such as "TRUE" or "on", selects the additive sync.
  return v == "1" || v == "true" || v == "yes";
}

void writeError500(httplib::Response& res, const Error& e) { writeError(res, 500, e.text); }

// Every parameter a template hands to a device must keep the bounds as the row it becomes
// (topics cleared, defaults applied): a template added to the library file by hand may not.
Status checkTemplate(const Template& t) {
  if (!t.Params) return {};
  for (size_t i = 0; i < t.Params->size(); ++i) {
    // A copy, so clearing its topics leaves the template as the library returned it.
    Parameter p = (*t.Params)[i];
    p.MqttTopic.clear();
    p.CommandTopic.clear();
    if (auto st = core::ValidateParameter(p); !st) {
      // The template is labelled as record 1 and parameters are counted from 1, so the third
      // parameter is reported as parameter 3.
      return Fail(core::RecordLabel("шаблон", t.ID, 1) + " / " + core::ParameterLabel(p, i + 1) + ": " +
                  st.error().text);
    }
  }
  return {};
}

class TemplateRoutes {
 public:
  TemplateRoutes(core::Store& store, library::LibraryStore& lib, poller::Manager& mgr)
      : store_(store), lib_(lib), mgr_(mgr) {}

  void library(const httplib::Request&, httplib::Response& res, const RouteParams&) {
    auto list = lib_.ListTemplates();
    if (!list) return writeError500(res, list.error());
    core::JsonWriter w;
    library::WriteTemplates(w, *list);
    writeJSON(res, 200, w.take());
  }

  void deleteTemplate(const httplib::Request&, httplib::Response& res, const RouteParams& params) {
    // Template ids are texts; the wildcard is taken as it is.
    const std::string id = params.values.empty() ? std::string() : params.values.front();
    if (auto st = lib_.DeleteTemplate(id); !st) return writeError500(res, st.error());
    writeOK(res);
  }

  void createFromTemplate(const httplib::Request& req, httplib::Response& res, const RouteParams&) {
    auto body = decodeFromTemplate(req.body);
    if (!body) return writeError(res, 400, kBadJSON);
    auto tpl = lib_.GetTemplate(body->templateID);
    if (!tpl) return writeError(res, 404, kTemplateNotFound);
    if (body->name.empty()) body->name = tpl->Name;
    // A slave id of 0 becomes 1 before the check, so the address check and the insert use the same
    // value.
    if (body->slaveID == 0) body->slaveID = 1;
    if (auto bounds = checkTemplate(*tpl); !bounds) return writeError(res, 400, bounds.error().text);

    // The address check and the insert share one transaction, so two requests for the same
    // address cannot both pass the check. The device is held to its bounds as stored, and a
    // refusal rolls the insert back.
    int64_t deviceID = 0;
    bool outOfBounds = false;
    auto st = store_.InTransaction([&]() -> Status {
      auto taken = store_.SlaveIDTaken(body->gatewayID, body->slaveID, 0);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return Fail(slaveAddressInUse(body->slaveID), ErrorKind::Conflict);
      auto created =
          library::CreateFromTemplate(store_, *tpl, body->gatewayID, body->name, body->slaveID, body->mqttPrefix);
      if (!created) return std::unexpected(created.error());
      deviceID = *created;
      auto stored = store_.GetDevice(deviceID);
      if (!stored) return std::unexpected(stored.error());
      auto bounds = core::ValidateDevice(*stored);
      // Set only here, so a failure in the address check, the insert or the read-back leaves it
      // false and maps to 409 or 500, never 400.
      outOfBounds = !bounds;
      return bounds;
    });
    if (!st) {
      // Example: a taken address fails with ErrorKind::Conflict and outOfBounds false, giving 409;
      // a stored device that fails ValidateDevice gives 400 with its text.
      const int status = outOfBounds ? 400 : st.error().kind == ErrorKind::Conflict ? 409 : 500;
      return writeError(res, status, st.error().text);
    }

    // Reloaded only after the transaction has returned success, so the runner does not load a
    // device whose insert was rolled back.
    mgr_.ReloadGateway(body->gatewayID);
    core::JsonWriter w;
    if (auto device = store_.GetDevice(deviceID)) {
      core::WriteDevice(w, *device);
    } else {
      // A device that cannot be read back after the transaction still answers 200, with null as
      // the body.
      w.Null();
    }
    writeJSON(res, 200, w.take());
  }

  void syncDeviceFromTemplate(const httplib::Request& req, httplib::Response& res, const RouteParams& params) {
    auto id = pathID(params);
    if (!id) return writeError(res, 400, kBadID);
    auto device = store_.GetDevice(*id);
    if (!device) return writeError(res, 404, kNotFound);
    if (device->TemplateID.empty()) return writeError(res, 409, kDeviceNotBound);
    auto tpl = lib_.GetTemplate(device->TemplateID);
    if (!tpl) return writeError(res, 404, kTemplateNotInLibrary);
    if (auto bounds = checkTemplate(*tpl); !bounds) return writeError(res, 400, bounds.error().text);

    core::JsonWriter w;
    // The full refresh reports added and updated counts with "full": true; the default sync
    // reports only how many parameters it added.
    if (fullFlag(req)) {
      auto counts = library::RefreshDeviceFromTemplate(store_, *id, *tpl);
      if (!counts) return writeError500(res, counts.error());
      w.BeginObject().Key("added").Int(counts->added).Key("full").Bool(true).Key("ok").Bool(true);
      w.Key("updated").Int(counts->updated).EndObject();
    } else {
      auto added = library::SyncDeviceFromTemplate(store_, *id, *tpl);
      if (!added) return writeError500(res, added.error());
      w.BeginObject().Key("added").Int(*added).Key("ok").Bool(true).EndObject();
    }
    mgr_.ReloadGateway(device->GatewayID);
    writeJSON(res, 200, w.take());
  }

 private:
  core::Store& store_;
  library::LibraryStore& lib_;
  poller::Manager& mgr_;
};

}  // namespace

void RegisterTemplateRoutes(Router& router, core::Store& store, library::LibraryStore& lib, poller::Manager& mgr) {
  // Each bound closure holds a copy of this shared pointer, so the routes object lives as long as
  // any registered handler.
  auto routes = std::make_shared<TemplateRoutes>(store, lib, mgr);
  // Turns a member-function pointer into a handler with the router's signature that calls it on
  // the shared routes object.
  auto bind = [routes](auto method) {
    return [routes, method](const httplib::Request& req, httplib::Response& res, const RouteParams& params) {
      ((*routes).*method)(req, res, params);
    };
  };
  router.Handle("GET", "/api/library", bind(&TemplateRoutes::library));
  router.Handle("DELETE", "/api/library/{id}", bind(&TemplateRoutes::deleteTemplate));
  router.Handle("POST", "/api/devices/from-template", bind(&TemplateRoutes::createFromTemplate));
  router.Handle("POST", "/api/devices/{id}/sync-from-template", bind(&TemplateRoutes::syncDeviceFromTemplate));
}

}  // namespace velmora::api
