// The conventions every endpoint follows: JSON answers with one trailing newline, error bodies
// {"error": text}, the path id, and strict decoding of request bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "api/router.h"
#include "core/error.h"

namespace velmora::api {

inline constexpr const char* kBadID = "неверный id";
inline constexpr const char* kBadJSON = "неверный JSON";

// Writes compact JSON text plus "\n" with the JSON content type.
void writeJSON(httplib::Response& res, int status, std::string json);
// Writes {"error": text}.
void writeError(httplib::Response& res, int status, std::string_view text);
// Writes {"ok": true}.
void writeOK(httplib::Response& res);

// The first wildcard of the route as a signed 64-bit decimal: optional sign, digits only.
Result<int64_t> pathID(const RouteParams& params);
Result<int64_t> parseID(std::string_view text);

}  // namespace velmora::api
