/*
 * Guards each API request before routing. Its Host header must name localhost, an IP literal or a
 * name on the allowed list. A request other than GET or HEAD that carries an Origin must come from
 * the host it was sent to. The allowed list comes from a comma-separated list (SplitHostList) or
 * from the machine's host name and the /etc/hosts lines naming it (LocalHostNames). Every name
 * goes through the same normalisation as a Host value, so list and header compare as plain
 * strings. A refused request gets a 403 with an error text and never reaches the router.
 */
#include "api/origin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "api/respond.h"

namespace velmora::api {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte reaches tolower as unsigned char; a negative char would be outside what tolower
  // accepts.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only spaces and tabs count as blanks here.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host:80" and "host" name the same site over http, as do "host:443" and "host" over https.
std::string withoutDefaultPort(std::string host, std::string_view scheme) {
  // Any other scheme gives an empty port and leaves the host as it is.
  std::string_view port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
  // The length test keeps ":80" alone from becoming empty; "board.lan:80" over http gives
  // "board.lan".
  if (!port.empty() && host.size() > port.size() && host.ends_with(port)) host.resize(host.size() - port.size());
  return host;
}

// Lower case, no surrounding blanks, no trailing dot: "Board.LAN." and "board.lan" are one name.
std::string normalName(std::string_view name) {
  std::string out = lower(trim(name));
  // Only one trailing dot goes: "board.lan.." keeps one.
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// The name part of a Host value, normalised, with an IPv6 literal kept in its brackets and the
// port dropped. Empty when the value is not of the form name[:port] or [v6][:port].
std::string hostOf(std::string_view value) {
  value = trim(value);
  std::string_view name = value;
  std::string_view rest;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return {};
    name = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    rest = value.substr(colon);
  }
  // A port may be empty ("host:" passes) and has at most five digits, so "[::1]:8080" gives
  // "[::1]" while "[::1]x" and "a:b" give empty.
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    if (rest[0] != ':' || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
  }
  return normalName(name);
}

bool isIPLiteral(const std::string& host) {
  unsigned char address[16];
  // "[]" is too short here, falls to the IPv4 test and fails.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inside = host.substr(1, host.size() - 2);
    inside.resize(std::min(inside.find('%'), inside.size()));  // a zone ("%25eth0") names no other host
    return inet_pton(AF_INET6, inside.c_str(), address) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), address) == 1;
}

// The refusal names the host, so that the person at the browser sees which name to add; only
// a plain printable one is repeated, so the answer stays valid JSON whatever the client sent.
std::string unknownHostText(std::string_view host) {
  std::string text = kUnknownHost;
  // A host of 255 bytes or less, with no space, control byte or byte above 0x7E, is printable and
  // needs no escaping inside the quotes.
  bool plain = !host.empty() && host.size() <= 255 &&
               std::all_of(host.begin(), host.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
  if (plain) text += " \"" + std::string(host) + "\"";
  return text + ": откройте страницу по IP-адресу или добавьте имя в параметр -hosts";
}

}  // namespace

AllowedHosts::AllowedHosts(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string n = normalName(name);
    // Empty names and repeats are dropped, and the first spelling's order is kept.
    if (!n.empty() && std::find(names_.begin(), names_.end(), n) == names_.end()) names_.push_back(std::move(n));
  }
}

bool AllowedHosts::Allows(std::string_view value) const {
  std::string host = hostOf(value);
  if (host.empty()) return false;
  // Localhost and any IP literal pass whatever the list holds, so the page is always reachable by
  // address.
  if (host == "localhost" || isIPLiteral(host)) return true;
  return std::find(names_.begin(), names_.end(), host) != names_.end();
}

std::vector<std::string> SplitHostList(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    auto comma = list.find(',');
    // "a, B.lan.,,c" gives "a", "b.lan" and "c"; empty pieces are skipped.
    std::string name = normalName(list.substr(0, comma));
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<std::string> MachineHostNames(const std::string& hostname, const std::string& hostsFile) {
  std::vector<std::string> names;
  auto add = [&names](const std::string& name) {
    std::string n = normalName(name);
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  };
  const std::string host = normalName(hostname);
  if (host.empty()) return names;
  // The label is the text before the first dot: "box.home.lan" gives "box", and the list starts
  // "box.home.lan", "box", "box.local".
  const std::string label = host.substr(0, host.find('.'));
  add(host);
  add(label);
  add(label + ".local");
  std::istringstream lines(hostsFile);
  for (std::string line; std::getline(lines, line);) {
    // The first field of a hosts line is its address; a line is ours when any name after it is the
    // host or its label, and then every name on it is added.
    line.resize(std::min(line.find('#'), line.size()));
    std::istringstream words(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (fields.size() < 2) continue;
    bool ours = std::any_of(fields.begin() + 1, fields.end(), [&](const std::string& f) {
      std::string n = normalName(f);
      return n == host || n == label;
    });
    if (!ours) continue;
    for (size_t i = 1; i < fields.size(); ++i) add(fields[i]);
  }
  return names;
}

std::vector<std::string> LocalHostNames() {
  char name[256] = {};
  // The buffer is zeroed and one byte shorter is passed, so a truncated name still ends in a zero
  // byte.
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::string hostsFile;
  std::ifstream in("/etc/hosts");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // At most 1 MiB of the file is parsed.
    hostsFile = text.str().substr(0, 1 << 20);
  }
  return MachineHostNames(name, hostsFile);
}

bool SameSiteOrSafe(const httplib::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (!req.has_header("Origin")) return true;
  std::string origin = lower(trim(req.get_header_value("Origin")));
  // "null" (sandboxed pages, local files) and anything without a scheme names no host of ours.
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = origin.substr(0, sep);
  std::string originHost = origin.substr(sep + 3);
  // Only scheme and host[:port] of the origin are compared; a path is cut off.
  if (auto slash = originHost.find('/'); slash != std::string::npos) originHost.resize(slash);

  std::string hostHeader = req.get_header_value("Host");
  std::string forwarded = req.get_header_value("X-Forwarded-Host");
  std::string_view target = hostHeader;
  // A non-blank X-Forwarded-Host replaces Host, and only its first comma-separated entry counts.
  if (!trim(forwarded).empty()) {
    target = forwarded;
    if (auto comma = target.find(','); comma != std::string_view::npos) target = target.substr(0, comma);
  }
  std::string host = lower(trim(target));
  if (host.empty() || originHost.empty()) return false;
  return withoutDefaultPort(originHost, scheme) == withoutDefaultPort(host, scheme);
}

void DispatchGuarded(const AllowedHosts& hosts, const httplib::Request& req, httplib::Response& res,
                     http::Client& client, const GuardedNext& next) {
  // The checks run in order (no Host, unknown host, cross-site), each answered 403 before the next
  // is tried.
  if (!req.has_header("Host")) return writeError(res, 403, kNoHost);
  std::string host = req.get_header_value("Host");
  if (!hosts.Allows(host)) return writeError(res, 403, unknownHostText(host));
  if (!SameSiteOrSafe(req)) return writeError(res, 403, kCrossSite);
  next(req, res, client);
}

void DispatchGuarded(const Router& router, const AllowedHosts& hosts, const httplib::Request& req,
                     httplib::Response& res, http::Client& client) {
  // The router gets the connection as a pointer.
  DispatchGuarded(hosts, req, res, client,
                  [&router](const httplib::Request& r, httplib::Response& w, http::Client& c) { router.Dispatch(r, w, &c); });
}

}  // namespace velmora::api
