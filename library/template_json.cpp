#include "library/template_json.h"

#include "core/models_json.h"

namespace velmora::library {
namespace {

void writeTemplate(core::JsonWriter& w, const Template& t) {
  w.BeginObject();
  w.Key("id").String(t.ID);
  w.Key("vendor").String(t.Vendor);
  w.Key("model").String(t.Model);
  w.Key("name").String(t.Name);
  w.Key("description").String(t.Description);
  w.Key("type").String(t.Type);
  w.Key("icon").String(t.Icon);
  w.Key("pollSeconds").Int(t.PollSeconds);
  w.Key("params");
  if (t.Params.has_value()) {
    w.BeginArray();
    for (const Parameter& p : *t.Params) core::WriteParameter(w, p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("builtinRev").Int(t.BuiltinRev);
  w.EndObject();
}

}  // namespace

void WriteTemplates(core::JsonWriter& w, const std::vector<Template>& list) {
  w.BeginArray();
  for (const Template& t : list) writeTemplate(w, t);
  w.EndArray();
}

}  // namespace velmora::library
