/*
 * Writes templates as a JSON array, one record per template, fields in their table's order.
 */
#include "library/template_json.h"

#include "core/models_json.h"
#include "library/template_fields.h"

namespace velmora::library {

void WriteTemplates(core::JsonWriter& w, const std::vector<Template>& list) {
  w.BeginArray();
  for (const Template& t : list) core::WriteRecord(w, t);
  w.EndArray();
}

}  // namespace velmora::library
