// The template endpoints of the API: listing and deleting library templates, creating a device
// from a template and carrying a template's changes into a device, with the gateway reload that
// makes a running runner pick the new parameters up.
#pragma once

#include "api/router.h"
#include "core/store.h"
#include "library/librarystore.h"
#include "poller/poller.h"

namespace velmora::api {

inline constexpr const char* kTemplateNotFound = "шаблон не найден";
inline constexpr const char* kTemplateNotInLibrary = "шаблон не найден в библиотеке";
inline constexpr const char* kDeviceNotBound = "устройство не привязано к шаблону";

// Registers GET /api/library, DELETE /api/library/{id}, POST /api/devices/from-template and
// POST /api/devices/{id}/sync-from-template. All four objects must outlive the router.
void RegisterTemplateRoutes(Router& router, core::Store& store, library::LibraryStore& lib, poller::Manager& mgr);

}  // namespace velmora::api
