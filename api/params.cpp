// Parameter endpoints: create under a device, change, delete, rename. A changed or deleted
// parameter's last published value is forgotten, so its next reading is published again.
#include "api/api.h"
#include "api/respond.h"
#include "core/json.h"
#include "core/models_json.h"
#include "core/validate.h"

namespace velmora::api {

namespace {

std::string paramJSON(const Parameter& p) {
  core::JsonWriter w;
  core::WriteParameter(w, p);
  return w.take();
}

// A parameter body as it will be stored: decoded, then held to the bounds. On failure the
// answer (400) is written and nothing is returned.
std::optional<Parameter> readParam(const httplib::Request& req, httplib::Response& res) {
  auto p = readBody(req, res, core::ParameterFromJson);
  if (!p) return std::nullopt;
  if (auto st = core::ValidateParameter(*p); !st) {
    writeError(res, 400, st.error().text);
    return std::nullopt;
  }
  return p;
}

}  // namespace

void API::addParam(const Req& req, Res& res, const Params& params) {
  auto deviceID = pathID(params);
  if (!deviceID) return writeError(res, 400, kBadID);
  auto p = readParam(req, res);
  if (!p) return;
  p->DeviceID = *deviceID;
  auto id = store_.CreateParam(*p);
  if (!id) return writeError(res, 500, id.error().text);
  p->ID = *id;
  reloadDeviceGateway(*deviceID);
  writeJSON(res, 200, paramJSON(*p));
}

void API::updateParam(const Req& req, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto p = readParam(req, res);
  if (!p) return;
  p->ID = *id;
  auto stored = store_.GetParam(*id);
  if (!stored) return writeError(res, 404, kNotFound);
  // A parameter stays on its device whatever the body says.
  p->DeviceID = stored->DeviceID;
  if (auto st = store_.UpdateParam(*p); !st) return writeError(res, 500, st.error().text);
  mgr_.invalidatePublished(*id);
  reloadDeviceGateway(p->DeviceID);
  writeJSON(res, 200, paramJSON(*p));
}

void API::deleteParam(const Req&, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto stored = store_.GetParam(*id);
  if (auto st = store_.DeleteParam(*id); !st) return writeError(res, 500, st.error().text);
  mgr_.invalidatePublished(*id);
  mgr_.ValueHistory().Forget(*id);
  if (stored) reloadDeviceGateway(stored->DeviceID);
  writeOK(res);
}

void API::renameParam(const Req& req, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto name = renameBody(req, res);
  if (!name) return;
  if (auto st = core::ValidateName(*name); !st) return writeError(res, 400, st.error().text);
  if (auto st = store_.RenameParam(*id, *name); !st) return writeError(res, 500, st.error().text);
  writeRenamed(res, *name);
}

}  // namespace velmora::api
