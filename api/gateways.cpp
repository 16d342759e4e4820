// Gateway endpoints: list, create, change, delete, and the devices of one gateway. Every
// successful change is followed by a reload of the runners it touches.
#include "api/api.h"
#include "api/respond.h"
#include "core/json.h"
#include "core/models_json.h"
#include "core/validate.h"

namespace velmora::api {
namespace {

std::string gatewayJSON(const Gateway& g) {
  core::JsonWriter w;
  core::WriteGateway(w, g);
  return w.take();
}

// A gateway body as it will be stored: decoded, then held to the bounds. On failure the
// answer (400) is written and nothing is returned.
std::optional<Gateway> readGateway(const httplib::Request& req, httplib::Response& res) {
  auto g = readBody(req, res, core::GatewayFromJson);
  if (!g) return std::nullopt;
  if (auto st = core::ValidateGateway(*g); !st) {
    writeError(res, 400, st.error().text);
    return std::nullopt;
  }
  return g;
}

}  // namespace

void API::listGateways(const Req&, Res& res, const Params&) {
  auto gateways = store_.ListGateways();
  if (!gateways) return writeError(res, 500, gateways.error().text);
  core::JsonWriter w;
  w.BeginArray();
  for (const Gateway& g : *gateways) core::WriteGateway(w, g);
  w.EndArray();
  writeJSON(res, 200, w.take());
}

void API::createGateway(const Req& req, Res& res, const Params&) {
  auto g = readGateway(req, res);
  if (!g) return;
  auto id = store_.CreateGateway(*g);
  if (!id) return writeError(res, 500, id.error().text);
  g->ID = *id;
  mgr_.ReloadGateway(*id);
  writeJSON(res, 200, gatewayJSON(*g));
}

void API::updateGateway(const Req& req, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto g = readGateway(req, res);
  if (!g) return;
  g->ID = *id;
  if (auto st = store_.UpdateGateway(*g); !st) return writeError(res, 500, st.error().text);
  mgr_.ReloadGateway(*id);
  writeJSON(res, 200, gatewayJSON(*g));
}

void API::deleteGateway(const Req&, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  if (auto st = store_.DeleteGateway(*id); !st) return writeError(res, 500, st.error().text);
  mgr_.ReloadAll();
  writeOK(res);
}

void API::listDevicesByGateway(const Req&, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto devices = store_.ListDevices(*id);
  if (!devices) return writeError(res, 500, devices.error().text);
  writeJSON(res, 200, devicesJSON(*devices));
}

}  // namespace velmora::api
