// The conventions every endpoint follows: JSON answers with one trailing newline, error bodies
// {"error": text}, the path id, and strict decoding of request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/router.h"
#include "core/error.h"
#include "core/models.h"
#include "core/models_json.h"

namespace velmora::api {

inline constexpr const char* kBadID = "неверный id";
inline constexpr const char* kBadJSON = "неверный JSON";
inline constexpr const char* kNotFound = "не найдено";
inline constexpr const char* kNeedName = "нужно имя";

// Writes compact JSON text plus "\n" with the JSON content type.
void writeJSON(httplib::Response& res, int status, std::string json);
// Writes {"error": text}.
void writeError(httplib::Response& res, int status, std::string_view text);
// Writes {"ok": true}.
void writeOK(httplib::Response& res);

// The first wildcard of the route as a signed 64-bit decimal: optional sign, digits only.
Result<int64_t> pathID(const RouteParams& params);
Result<int64_t> parseID(std::string_view text);

// Decodes the first JSON value of the body with a record reader. On failure answers 400 with
// errorText, or without one with the reader's own text ("неверный JSON", or the member whose
// name is outside its vocabulary), and returns nothing.
template <class T>
std::optional<T> readBody(const httplib::Request& req, httplib::Response& res,
                          Result<T> (*reader)(const nlohmann::json&), std::string_view errorText = {}) {
  auto value = core::ParseFirstValue(req.body);
  if (!value) {
    writeError(res, 400, errorText.empty() ? kBadJSON : errorText);
    return std::nullopt;
  }
  auto record = reader(*value);
  if (record) return std::move(*record);
  writeError(res, 400, errorText.empty() ? std::string_view(record.error().text) : errorText);
  return std::nullopt;
}

// A list of devices with their parameters ([] when empty).
std::string devicesJSON(const std::vector<Device>& devices);

// The body of both rename endpoints: an unreadable body or an empty name answers 400
// "нужно имя" and returns nothing.
std::optional<std::string> renameBody(const httplib::Request& req, httplib::Response& res);
// {"name": name, "ok": true}
void writeRenamed(httplib::Response& res, const std::string& name);

}  // namespace velmora::api
