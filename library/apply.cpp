#include "library/apply.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "core/json.h"
#include "core/models_json.h"

namespace velmora::library {
namespace {

const std::vector<Parameter>& paramsOf(const Template& t) {
  static const std::vector<Parameter> kNone;
  return t.Params ? *t.Params : kNone;
}

// A template parameter as a new row of the device. Topics are the device owner's to choose, so
// a new row never inherits any.
Parameter newRow(const Parameter& tp, int64_t deviceID, int32_t sort) {
  Parameter p = tp;
  p.ID = 0;
  p.DeviceID = deviceID;
  p.Sort = sort;
  p.MqttTopic.clear();
  p.CommandTopic.clear();
  return p;
}

// The template's register map over the device's row; what the user may have set stays theirs.
Parameter refreshedRow(const Parameter& tp, const Parameter& mine) {
  Parameter p = tp;
  p.ID = mine.ID;
  p.DeviceID = mine.DeviceID;
  p.Name = mine.Name;
  p.MqttTopic = mine.MqttTopic;
  p.CommandTopic = mine.CommandTopic;
  p.MqttBoolStyle = mine.MqttBoolStyle;
  p.MqttRetain = mine.MqttRetain;
  p.Enabled = mine.Enabled;
  p.Sort = mine.Sort;
  p.PollSeconds = mine.PollSeconds;
  return p;
}

// Compared as the store would keep them (defaults filled in) in their JSON form, which walks
// every field of the record, so a field added later is compared too.
bool sameRow(Parameter a, Parameter b) {
  a.applyDefaults();
  b.applyDefaults();
  core::JsonWriter wa;
  core::JsonWriter wb;
  core::WriteParameter(wa, a);
  core::WriteParameter(wb, b);
  return wa.take() == wb.take();
}

int32_t highestSort(const std::vector<Parameter>& params) {
  int32_t highest = 0;
  for (const Parameter& p : params) highest = std::max(highest, p.Sort);
  return highest;
}

// Appends the template parameters whose pkeys are not in `have` after `highest`. `have` is what
// the device held before the call: a pkey listed twice in the template is added twice.
Status addMissing(core::Store& store, int64_t deviceID, const Template& t, const std::set<std::string>& have,
                  int32_t& highest, int& added) {
  for (const Parameter& tp : paramsOf(t)) {
    if (tp.PKey.empty() || have.contains(tp.PKey)) continue;
    Parameter p = newRow(tp, deviceID, ++highest);
    if (auto id = store.CreateParam(p); !id) return std::unexpected(id.error());
    ++added;
  }
  return {};
}

Result<int> syncLocked(core::Store& store, int64_t deviceID, const Template& t) {
  auto params = store.ListParams(deviceID);
  if (!params) return std::unexpected(params.error());
  std::set<std::string> have;
  for (const Parameter& p : *params) {
    if (!p.PKey.empty()) have.insert(p.PKey);
  }
  int32_t highest = highestSort(*params);
  int added = 0;
  if (auto st = addMissing(store, deviceID, t, have, highest, added); !st) return std::unexpected(st.error());
  return added;
}

}  // namespace

Result<int64_t> CreateFromTemplate(core::Store& store, const Template& t, int64_t gatewayID, const std::string& name,
                                   int32_t slaveID, const std::string& mqttPrefix) {
  Device d;
  d.GatewayID = gatewayID;
  d.Name = name.empty() ? t.Name : name;
  d.Type = t.Type;
  d.Icon = t.Icon;
  d.SlaveID = slaveID == 0 ? 1 : slaveID;
  d.PollSeconds = t.PollSeconds == 0 ? 5 : t.PollSeconds;
  d.MqttPrefix = mqttPrefix;
  d.TemplateID = t.ID;
  d.Enabled = true;

  int64_t deviceID = 0;
  auto st = store.InTransaction([&]() -> Status {
    auto id = store.CreateDevice(d);
    if (!id) return std::unexpected(id.error());
    deviceID = *id;
    int32_t position = 0;
    for (const Parameter& tp : paramsOf(t)) {
      Parameter p = newRow(tp, deviceID, position++);
      if (auto created = store.CreateParam(p); !created) return std::unexpected(created.error());
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return deviceID;
}

Result<int> SyncDeviceFromTemplate(core::Store& store, int64_t deviceID, const Template& t) {
  int added = 0;
  auto st = store.InTransaction([&]() -> Status {
    auto n = syncLocked(store, deviceID, t);
    if (!n) return std::unexpected(n.error());
    added = *n;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return added;
}

Result<RefreshCounts> RefreshDeviceFromTemplate(core::Store& store, int64_t deviceID, const Template& t) {
  RefreshCounts counts;
  auto st = store.InTransaction([&]() -> Status {
    counts = {};
    auto params = store.ListParams(deviceID);
    if (!params) return std::unexpected(params.error());
    std::map<std::string, const Parameter*> mine;  // a pkey held twice: the row listed last
    for (const Parameter& p : *params) {
      if (!p.PKey.empty()) mine[p.PKey] = &p;
    }
    int32_t highest = highestSort(*params);
    for (const Parameter& tp : paramsOf(t)) {
      if (tp.PKey.empty()) continue;
      auto found = mine.find(tp.PKey);
      if (found == mine.end()) {
        Parameter p = newRow(tp, deviceID, ++highest);
        if (auto id = store.CreateParam(p); !id) return std::unexpected(id.error());
        ++counts.added;
        continue;
      }
      Parameter p = refreshedRow(tp, *found->second);
      if (sameRow(p, *found->second)) continue;
      if (auto updated = store.UpdateParam(p); !updated) return updated;
      ++counts.updated;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

Result<TemplateSyncCounts> SyncDevicesByTemplate(core::Store& store, const Template& t) {
  TemplateSyncCounts counts;
  auto st = store.InTransaction([&]() -> Status {
    counts = {};
    auto ids = store.DeviceIDsOfTemplate(t.ID);
    if (!ids) return std::unexpected(ids.error());
    for (int64_t id : *ids) {
      auto added = syncLocked(store, id, t);
      if (!added) return std::unexpected(added.error());
      if (*added > 0) ++counts.devices;
      counts.added += *added;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return counts;
}

}  // namespace velmora::library
