// Device endpoints: list, read, create, change, delete, reorder and rename. A device's slave
// address must be unique on its gateway; the check and the write that follows it run in one
// transaction, so two requests racing for one address cannot both win.
#include <string>

#include "api/api.h"
#include "api/requests.h"
#include "api/respond.h"
#include "core/json.h"
#include "core/models_json.h"
#include "core/validate.h"

namespace velmora::api {

namespace {

std::string deviceJSON(const Device& d) {
  core::JsonWriter w;
  core::WriteDevice(w, d);
  return w.take();
}

// Address 0 is what a device without one gets, and the store keeps it as 1: check it as 1.
Status checkSlaveUnique(core::Store& store, int64_t gatewayID, int32_t slave, int64_t exclude) {
  int32_t checked = slave == 0 ? 1 : slave;
  auto taken = store.SlaveIDTaken(gatewayID, checked, exclude);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) {
    return Fail("Modbus-адрес " + std::to_string(checked) + " уже занят другим устройством на этом шлюзе",
                ErrorKind::Conflict);
  }
  return {};
}

void writeFailure(httplib::Response& res, const Error& e) {
  writeError(res, e.kind == ErrorKind::Conflict ? 409 : 500, e.text);
}

// A device body as it will be stored: decoded, then held to the bounds, with the parameters it
// is created with; an update leaves the parameters alone, so only the device's own fields count
// there. On failure the answer (400) is written and nothing is returned.
std::optional<Device> readDevice(const httplib::Request& req, httplib::Response& res, bool withParams) {
  auto d = readBody(req, res, core::DeviceFromJson);
  if (!d) return std::nullopt;
  if (auto st = withParams ? core::ValidateDeviceWithParams(*d) : core::ValidateDevice(*d); !st) {
    writeError(res, 400, st.error().text);
    return std::nullopt;
  }
  return d;
}

}  // namespace

void API::listAllDevices(const Req&, Res& res, const Params&) {
  auto devices = store_.ListAllDevices();
  if (!devices) return writeError(res, 500, devices.error().text);
  writeJSON(res, 200, devicesJSON(*devices));
}

void API::getDevice(const Req&, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto device = store_.GetDevice(*id);
  if (!device && device.error().kind == ErrorKind::NotFound) return writeError(res, 404, kNotFound);
  if (!device) return writeError(res, 500, device.error().text);
  writeJSON(res, 200, deviceJSON(*device));
}

void API::createDevice(const Req& req, Res& res, const Params&) {
  auto d = readDevice(req, res, true);
  if (!d) return;
  // A parameter failing part-way keeps what was written before it, so the creation's own
  // error is carried out of the transaction instead of rolling it back.
  Result<int64_t> created = Fail("");
  auto st = store_.InTransaction([&]() -> Status {
    if (auto check = checkSlaveUnique(store_, d->GatewayID, d->SlaveID, 0); !check) return check;
    created = store_.CreateDevice(*d);
    return {};
  });
  if (!st) return writeFailure(res, st.error());
  if (!created) return writeError(res, 500, created.error().text);
  d->ID = *created;
  mgr_.ReloadGateway(d->GatewayID);
  writeJSON(res, 200, deviceJSON(*d));
}

void API::updateDevice(const Req& req, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto d = readDevice(req, res, false);
  if (!d) return;
  d->ID = *id;
  Result<Device> stored = Fail("");
  auto st = store_.InTransaction([&]() -> Status {
    stored = store_.GetDevice(*id);
    // A client that does not send the template link keeps it.
    if (d->TemplateID.empty() && stored) d->TemplateID = stored->TemplateID;
    if (auto check = checkSlaveUnique(store_, d->GatewayID, d->SlaveID, *id); !check) return check;
    return store_.UpdateDevice(*d);
  });
  if (!st) return writeFailure(res, st.error());
  mgr_.ReloadGateway(d->GatewayID);
  if (stored && stored->GatewayID != d->GatewayID) mgr_.ReloadGateway(stored->GatewayID);
  writeJSON(res, 200, deviceJSON(*d));
}

void API::deleteDevice(const Req&, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto stored = store_.GetDevice(*id);
  if (auto st = store_.DeleteDevice(*id); !st) return writeError(res, 500, st.error().text);
  if (stored) mgr_.ReloadGateway(stored->GatewayID);
  writeOK(res);
}

void API::reorderDevices(const Req& req, Res& res, const Params&) {
  auto ids = readBody(req, res, OrderFromJson);
  if (!ids) return;
  if (auto st = store_.ReorderDevices(*ids); !st) return writeError(res, 500, st.error().text);
  writeOK(res);
}

void API::reorderParams(const Req& req, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto ids = readBody(req, res, OrderFromJson);
  if (!ids) return;
  if (auto st = store_.ReorderParams(*id, *ids); !st) return writeError(res, 500, st.error().text);
  writeOK(res);
}

void API::renameDevice(const Req& req, Res& res, const Params& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto name = renameBody(req, res);
  if (!name) return;
  if (auto st = core::ValidateName(*name); !st) return writeError(res, 400, st.error().text);
  if (auto st = store_.RenameDevice(*id, *name); !st) return writeError(res, 500, st.error().text);
  writeRenamed(res, *name);
}

}  // namespace velmora::api
