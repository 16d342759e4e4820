// The field table of a template's header (see core/fields.h): its JSON key and its column in
// lib_templates. The catalogue position (sortIdx) is not a field: it is written as the sort key
// and never read back.
#pragma once

#include "core/fields.h"
#include "library/librarystore.h"

namespace velmora {

template <class F>
void Fields(Template& t, F&& f) {
  f(Field{"id", "id"}, t.ID);
  f(Field{"vendor", "vendor"}, t.Vendor);
  f(Field{"model", "model"}, t.Model);
  f(Field{"name", "name"}, t.Name);
  f(Field{"description", "description"}, t.Description);
  f(Field{"type", "type"}, t.Type);
  f(Field{"icon", "icon"}, t.Icon);
  f(Field{"pollSeconds", "poll_seconds"}, t.PollSeconds);
  f(Field{"params", nullptr}, t.Params);  // null when they could not be read
  f(Field{"builtinRev", "builtin_rev"}, t.BuiltinRev);
}

}  // namespace velmora
