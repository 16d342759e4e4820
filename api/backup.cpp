// Backup and restore endpoints: the whole configuration as one downloadable JSON file, and
// its restore, after which the broker settings are applied and every runner is rebuilt.
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/respond.h"
#include "core/backup.h"
#include "core/json.h"
#include "core/models_json.h"

namespace velmora::api {

void API::exportSettings(const Req&, Res& res, const Params&) {
  auto bundle = core::Export(store_);
  if (!bundle) return writeError(res, 500, bundle.error().text);
  bundle->ExportedAt = poller::StatusStamp();
  core::JsonWriter w;
  core::WriteExportBundle(w, *bundle);
  std::string body = w.take();
  body += '\n';
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"velmora-settings.json\"");
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

void API::importSettings(const Req& req, Res& res, const Params&) {
  auto bundle = readBody(req, res, core::ExportBundleFromJson, core::kBadSettingsFile);
  if (!bundle) return;
  // A file with one record out of bounds is refused whole, before anything is replaced.
  if (auto st = core::ValidateBundle(*bundle); !st) return writeError(res, 400, st.error().text);
  // Import is one transaction: on failure the old configuration is whole and the runners
  // and the broker connection keep working from it.
  if (auto st = core::Import(store_, *bundle); !st) return writeError(res, 500, st.error().text);
  if (auto cfg = store_.GetMQTTConfig()) mqtt_.Apply(*cfg);
  mgr_.ReloadAll();
  core::JsonWriter w;
  w.BeginObject().Key("gateways").Int(static_cast<int64_t>(bundle->Gateways.size())).Key("ok").Bool(true).EndObject();
  writeJSON(res, 200, w.take());
}

}  // namespace velmora::api
