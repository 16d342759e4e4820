// Applying templates to devices of the configuration store: making a device from a template
// and carrying a template's later changes into devices made from it. Each operation runs in one
// transaction of the store, so a failure leaves nothing of it written and two syncs of one
// device never both add the same parameter.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/store.h"
#include "library/librarystore.h"

namespace velmora::library {

// Inserts a device bound to the template (type, icon and poll period from it, enabled, next
// global sort) with a copy of every template parameter at sort 0, 1, 2 … and without topics.
// An empty name takes the template's name, slave 0 becomes 1. Returns the new device id; fails
// with the database error (a gateway that does not exist fails on its foreign key).
Result<int64_t> CreateFromTemplate(core::Store& store, const Template& t, int64_t gatewayID, const std::string& name,
                                   int32_t slaveID, const std::string& mqttPrefix);

// The plain sync: adds the template parameters whose pkeys the device lacks, after its highest
// sort, and changes nothing else. Returns how many were added; fails with the database error
// (a device that does not exist fails on the foreign key once there is something to add).
Result<int> SyncDeviceFromTemplate(core::Store& store, int64_t deviceID, const Template& t);

struct RefreshCounts {
  int added = 0;
  int updated = 0;  // rows whose stored values changed; a rewrite to the same values is not one
};

// The full refresh: rewrites the register map of every parameter whose pkey the template has,
// keeping the user's name, topics, boolean style, retain, switch, sort and poll period, and adds
// the missing ones as the plain sync does. Rows the template would leave as they are are not
// written. Never deletes. Fails with the database error.
Result<RefreshCounts> RefreshDeviceFromTemplate(core::Store& store, int64_t deviceID, const Template& t);

struct TemplateSyncCounts {
  int devices = 0;  // devices that gained at least one parameter
  int added = 0;    // parameters added over all of them
};

// The plain sync of every device bound to the template (start-up, after a revision bump).
// Fails with the database error of the device query or of any device's sync; then no device
// has gained anything.
Result<TemplateSyncCounts> SyncDevicesByTemplate(core::Store& store, const Template& t);

}  // namespace velmora::library
