// The small request records of the API (an order of ids, a new name, a command payload), read
// with the same strict rules as the configuration records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace velmora::api {

// {"ids": [...]}: every element a 64-bit integer. Fails on any other shape.
Result<std::vector<int64_t>> OrderFromJson(const nlohmann::json& v);
// {"name": text}. Fails on a wrong type; an empty or missing name is the caller's check.
Result<std::string> RenameFromJson(const nlohmann::json& v);
// {"payload": text}. A number or boolean payload fails.
Result<std::string> CommandFromJson(const nlohmann::json& v);

}  // namespace velmora::api
