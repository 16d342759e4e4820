/*
 * Implements the shared answer writers and path-id parsing. The error and rename bodies are built
 * with core::JsonWriter, and every writer ends in writeJSON, which appends the newline and sets
 * status and content type.
 */
#include "api/respond.h"

#include <charconv>

#include "api/requests.h"
#include "core/json.h"

namespace velmora::api {

void writeJSON(httplib::Response& res, int status, std::string json) {
  json += '\n';
  res.status = status;
  res.set_content(std::move(json), "application/json; charset=utf-8");
}

void writeError(httplib::Response& res, int status, std::string_view text) {
  core::JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  writeJSON(res, status, w.take());
}

void writeOK(httplib::Response& res) { writeJSON(res, 200, "{\"ok\":true}"); }

Result<int64_t> parseID(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  // The sign is recorded before it is stripped, so "+-1" fails: after the '+' is removed, '-' is
  // not a digit.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return Fail(kBadID);
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(kBadID);
  }
  // Digits are read as a negative number so that the smallest int64 fits too.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  int64_t value = 0;
  // With no sign, "9223372036854775808" exceeds INT64_MAX, so from_chars reports an error and the
  // id is refused.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return Fail(kBadID);
  return value;
}

Result<int64_t> pathID(const RouteParams& params) {
  // A route without a wildcard gives no id, which is reported as a bad id.
  if (params.values.empty()) return Fail(kBadID);
  return parseID(params.values.front());
}

std::string devicesJSON(const std::vector<Device>& devices) {
  core::JsonWriter w;
  w.BeginArray();
  for (const Device& d : devices) core::WriteDevice(w, d);
  w.EndArray();
  return w.take();
}

std::optional<std::string> renameBody(const httplib::Request& req, httplib::Response& res) {
  // Passing kNeedName makes every decoding failure report the missing-name text instead of the
  // reader's own.
  auto name = readBody(req, res, RenameFromJson, kNeedName);
  if (!name) return std::nullopt;
  if (name->empty()) {
    writeError(res, 400, kNeedName);
    return std::nullopt;
  }
  return name;
}

void writeRenamed(httplib::Response& res, const std::string& name) {
  core::JsonWriter w;
  w.BeginObject().Key("name").String(name).Key("ok").Bool(true).EndObject();
  writeJSON(res, 200, w.take());
}

}  // namespace velmora::api
