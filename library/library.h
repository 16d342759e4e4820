// The built-in catalogue: 23 templates of devices supported out of the box, with their
// register maps. Built afresh on each call; SyncBuiltins copies it into the library file.
#pragma once

#include <vector>

#include "library/librarystore.h"

namespace velmora::library {

// The catalogue in its fixed order (the order becomes each template's sort key). Parameters
// carry the widgets as declared; the library normalises them when storing. Never fails.
std::vector<Template> Library();

}  // namespace velmora::library
