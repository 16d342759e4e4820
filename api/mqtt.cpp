// Broker settings and commands: reading the settings (never with the stored password),
// storing and applying them at once, and writing a dashboard command, answering with its outcome.
#include "api/api.h"
#include "api/requests.h"
#include "api/respond.h"
#include "core/bridgeid.h"
#include "core/json.h"
#include "core/models_json.h"
#include "core/validate.h"

namespace velmora::api {

void API::getMQTT(const Req&, Res& res, const Params&) {
  auto cfg = store_.GetMQTTConfig();
  if (!cfg) return writeError(res, 500, cfg.error().text);
  // The stored password never leaves the process through the API; the form sends a new one
  // or leaves it empty to keep the stored one.
  cfg->Password.clear();
  mqtt::ConnStatus st = mqtt_.Status();
  core::JsonWriter w;
  w.BeginObject().Key("config");
  core::WriteMQTTConfig(w, *cfg);
  w.Key("error").String(st.lastErr).Key("state").String(st.state);
  // The bridge id in use, beside the stored one: an empty stored id stays empty in the form (the
  // host name shows as its placeholder), since a form saved back with the host name filled in
  // would give the board a new default client id.
  w.Key("bridgeId").String(core::BridgeIDOf(*cfg)).EndObject();
  writeJSON(res, 200, w.take());
}

void API::saveMQTT(const Req& req, Res& res, const Params&) {
  auto cfg = readBody(req, res, core::MQTTConfigFromJson);
  if (!cfg) return;
  // Checked as sent: an empty password keeps the stored one, which passed when it was stored.
  if (auto st = core::ValidateMQTTConfig(*cfg); !st) return writeError(res, 400, st.error().text);
  if (cfg->Password.empty()) {
    auto stored = store_.GetMQTTConfig();
    if (!stored) return writeError(res, 500, stored.error().text);
    cfg->Password = stored->Password;
  }
  if (auto st = store_.SaveMQTTConfig(*cfg); !st) return writeError(res, 500, st.error().text);
  mqtt_.Apply(*cfg);
  mgr_.refreshSubscriptions();
  writeOK(res);
}

namespace {

// The answer to a command that was not written: what went wrong decides the status, so a
// script can tell a payload to fix from a device to check from a moment to retry.
int commandStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Rejected: return 400;
    case ErrorKind::DeviceError: return 502;
    case ErrorKind::Unavailable: return 503;
    case ErrorKind::TimedOut: return 504;
    default: return 409;
  }
}

}  // namespace

void API::paramCommand(const Req& req, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto payload = readBody(req, res, CommandFromJson);
  if (!payload) return;
  if (auto st = mgr_.Command(*id, *payload); !st) return writeError(res, commandStatus(st.error().kind), st.error().text);
  writeOK(res);
}

}  // namespace velmora::api
