// The JSON form of a template (the element of GET /api/library): fields in record order, the
// parameters as the configuration records write them, "params": null when they could not be read.
#pragma once

#include <vector>

#include "core/json.h"
#include "library/librarystore.h"

namespace velmora::library {

// An array, [] when empty (never null).
void WriteTemplates(core::JsonWriter& w, const std::vector<Template>& list);

}  // namespace velmora::library
