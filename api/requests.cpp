/*
 * Decodes the bodies of the order, rename and command requests through core::JsonFields. Every
 * shape error gives the same invalid-JSON text.
 */
#include "api/requests.h"

#include <nlohmann/json.hpp>

#include "core/models_json.h"

namespace velmora::api {

Result<std::vector<int64_t>> OrderFromJson(const nlohmann::json& v) {
  core::JsonFields f(v);
  if (!f.ok()) return Fail("неверный JSON");
  std::vector<int64_t> ids;
  const nlohmann::json* list = f.Member("ids");
  // A body without "ids" yields an empty order instead of failing.
  if (list == nullptr) return ids;
  if (!list->is_array()) return Fail("неверный JSON");
  for (const nlohmann::json& item : *list) {
    // Each element is read as the one member of a small object, with the integer rules.
    nlohmann::json holder = {{"id", item}};
    int64_t id = 0;
    core::JsonFields element(holder);
    if (item.is_null() || !element.I64("id", id).ok()) return Fail("неверный JSON");
    ids.push_back(id);
  }
  return ids;
}

Result<std::string> RenameFromJson(const nlohmann::json& v) {
  std::string name;
  core::JsonFields f(v);
  if (!f.Str("name", name).ok()) return Fail("неверный JSON");
  return name;
}

Result<std::string> CommandFromJson(const nlohmann::json& v) {
  std::string payload;
  core::JsonFields f(v);
  if (!f.Str("payload", payload).ok()) return Fail("неверный JSON");
  return payload;
}

}  // namespace velmora::api
