// The two checks every request passes before any handler runs.
// - Host: the bridge answers only to the names it is known by (IP literals, "localhost", the
//   machine's own names and those given with -hosts). A page of another site whose name its
//   owner has pointed at this machine after the page loaded (DNS rebinding) counts as the same
//   site to the browser, so it could otherwise read the backup with the broker password and
//   switch devices; its requests carry that other name in Host and are refused, GET included.
// - Origin: a request that changes state and comes from a page of another site (its Origin
//   names a host other than the one the request was sent to) is refused. Requests without
//   Origin (scripts, tools) and every GET and HEAD pass.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "api/router.h"

namespace velmora::api {

inline constexpr const char* kCrossSite = "запрос с чужого сайта отклонён";
inline constexpr const char* kUnknownHost = "неизвестное имя хоста";
inline constexpr const char* kNoHost = "запрос без заголовка Host отклонён";

// The host names the bridge answers to besides IP literals and "localhost".
class AllowedHosts {
 public:
  AllowedHosts() = default;
  // Names are compared without letter case and without a trailing dot; empty ones are dropped.
  explicit AllowedHosts(const std::vector<std::string>& names);

  // True when the value of a Host header names this bridge: an IPv4 literal, a bracketed IPv6
  // literal, "localhost" or one of the names, with any port (the port is not looked at). An
  // empty or malformed value is refused; so is a request without Host, which only hand-made
  // HTTP/1.0 requests lack (browsers always send it).
  bool Allows(std::string_view host) const;

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// "a, b,,C." -> {"a", "b", "c"}: the value of the -hosts option.
std::vector<std::string> SplitHostList(std::string_view list);

// The machine's own names without asking DNS (a resolver that does not answer would hold up
// start-up): the host name, its first label when it is a full name, its mDNS form
// "<label>.local", and every name /etc/hosts gives on a line that carries the host name (where
// Debian puts the full name). hostsFile is the text of /etc/hosts.
std::vector<std::string> MachineHostNames(const std::string& hostname, const std::string& hostsFile);
// The same for this machine: gethostname and /etc/hosts.
std::vector<std::string> LocalHostNames();

// True when a request that may change state comes from this site: a GET or HEAD, no Origin
// header, or an Origin whose host (and port) is the request's Host, or X-Forwarded-Host when
// a proxy set it.
bool SameSiteOrSafe(const httplib::Request& req);

// The dispatch path of the server: refuses a request for an unknown host name with 403
// {"error": kUnknownHost ...} (kNoHost without a Host header), a cross-site write with 403
// {"error": kCrossSite}, otherwise hands the request to the router.
void DispatchGuarded(const Router& router, const AllowedHosts& hosts, const httplib::Request& req,
                     httplib::Response& res, http::Client& client);
// The same checks, handing a request that passes them to `next` (the access gate).
using GuardedNext = std::function<void(const httplib::Request&, httplib::Response&, http::Client&)>;
void DispatchGuarded(const AllowedHosts& hosts, const httplib::Request& req, httplib::Response& res,
                     http::Client& client, const GuardedNext& next);

}  // namespace velmora::api
