// Bus diagnostics: the figures per gateway and device as JSON for the page, their reset, and
// the same counters with the process figures in Prometheus's text format for a scraper.
#include <chrono>

#include "api/api.h"
#include "api/respond.h"
#include "core/json.h"
#include "diag/report.h"

namespace velmora::api {

void API::diagnostics(const Req&, Res& res, const Params&) {
  core::JsonWriter w;
  diag::WriteDiag(w, mgr_.Diag().Take(std::chrono::steady_clock::now()));
  writeJSON(res, 200, w.take());
}

// Without "gateway" in the query every gateway's figures start anew.
void API::resetDiagnostics(const Req& req, Res& res, const Params&) {
  int64_t gatewayID = 0;
  if (req.has_param("gateway")) {
    auto id = parseID(req.get_param_value("gateway"));
    if (!id || *id <= 0) {
      writeError(res, 400, kBadID);
      return;
    }
    gatewayID = *id;
  }
  mgr_.Diag().Reset(gatewayID, std::chrono::steady_clock::now());
  writeOK(res);
}

void API::metrics(const Req&, Res& res, const Params&) {
  diag::ProcessFigures process = diag::ReadProcess();
  process.brokerState = mqtt_.Status().state;
  process.valuesPublished = mgr_.ValuesPublished();
  process.outboxLength = mqtt_.OutboxLength();
  res.status = 200;
  res.set_content(diag::Metrics(mgr_.Diag().Take(std::chrono::steady_clock::now()), process),
                  "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace velmora::api
