#include "api/origin.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "api/respond.h"

namespace velmora::api {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host:80" and "host" name the same site over http, as do "host:443" and "host" over https.
std::string withoutDefaultPort(std::string host, std::string_view scheme) {
  std::string_view port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
  if (!port.empty() && host.size() > port.size() && host.ends_with(port)) host.resize(host.size() - port.size());
  return host;
}

}  // namespace

bool SameSiteOrSafe(const httplib::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (!req.has_header("Origin")) return true;
  std::string origin = lower(trim(req.get_header_value("Origin")));
  // "null" (sandboxed pages, local files) and anything without a scheme names no host of ours.
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = origin.substr(0, sep);
  std::string originHost = origin.substr(sep + 3);
  if (auto slash = originHost.find('/'); slash != std::string::npos) originHost.resize(slash);

  std::string hostHeader = req.get_header_value("Host");
  std::string forwarded = req.get_header_value("X-Forwarded-Host");
  std::string_view target = hostHeader;
  if (!trim(forwarded).empty()) {
    target = forwarded;
    if (auto comma = target.find(','); comma != std::string_view::npos) target = target.substr(0, comma);
  }
  std::string host = lower(trim(target));
  if (host.empty() || originHost.empty()) return false;
  return withoutDefaultPort(originHost, scheme) == withoutDefaultPort(host, scheme);
}

void DispatchGuarded(const Router& router, const httplib::Request& req, httplib::Response& res) {
  if (!SameSiteOrSafe(req)) return writeError(res, 403, kCrossSite);
  router.Dispatch(req, res);
}

}  // namespace velmora::api
