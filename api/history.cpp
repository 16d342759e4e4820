// The value history of one parameter for the page's chart: the last hour as [time, value]
// points and the last day as [minute, min, avg, max], times in unix seconds, a failed stretch
// as null values. Keys sorted like every object the API builds as a map.
#include <charconv>
#include <cmath>

#include "api/api.h"
#include "api/respond.h"
#include "core/json.h"
#include "history/history.h"

namespace velmora::api {
namespace {

// Floats in their own shortest form: through a double, 0.1f would come out as 0.10000000149011612.
void writeFloat(core::JsonWriter& w, float v) {
  if (!std::isfinite(v)) {
    w.Null();
    return;
  }
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, v).ptr;
  w.Raw(std::string_view(text, end - text));
}

std::string historyJSON(const history::History::Series& s, bool bits) {
  core::JsonWriter w;
  w.BeginObject();
  w.Key("bool").Bool(bits);
  w.Key("day").BeginArray();
  for (const history::Minute& m : s.day) {
    w.BeginArray().Int(m.t);
    writeFloat(w, m.stat.min);
    writeFloat(w, m.stat.avg);
    writeFloat(w, m.stat.max);
    w.EndArray();
  }
  w.EndArray();
  w.Key("hour").BeginArray();
  for (const history::Sample& p : s.hour) {
    w.BeginArray().Int(p.t);
    writeFloat(w, p.v);
    w.EndArray();
  }
  w.EndArray();
  w.Key("now").Int(s.now);
  w.EndObject();
  return w.take();
}

}  // namespace

void API::paramHistory(const Req&, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto par = store_.GetParam(*id);
  if (!par && par.error().kind == ErrorKind::NotFound) return writeError(res, 404, kNotFound);
  if (!par) return writeError(res, 500, par.error().text);
  const bool bits = par->RegType == RegKind::Coil || par->RegType == RegKind::Discrete;
  // A text parameter is read too, but has no value to draw.
  history::History::Series series = mgr_.ValueHistory().Get(*id);
  if (!bits && par->DataType == DataKind::String) {
    series.hour.clear();
    series.day.clear();
  }
  writeJSON(res, 200, historyJSON(series, bits));
}

}  // namespace velmora::api
