/*
 * Splits a connection address into scheme and rest. For rtu the rest is the device path; for the
 * two TCP schemes the rest is split into host and port at the last colon. Each failure quotes the
 * whole address and gives a reason.
 */
#include "modbus/url.h"

#include <charconv>

namespace velmora::modbus {
namespace {

std::unexpected<Error> bad(std::string_view url, std::string_view why) {
  return Fail("bad modbus address \"" + std::string(url) + "\": " + std::string(why));
}

}  // namespace

Result<Endpoint> ParseURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad(url, "no scheme");
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  Endpoint ep;
  if (scheme == "rtu") {
    if (rest.empty()) return bad(url, "no serial device");
    ep.scheme = Scheme::Rtu;
    ep.device = rest;
    return ep;
  }
  if (scheme == "tcp") {
    ep.scheme = Scheme::Tcp;
  } else if (scheme == "rtuovertcp") {
    ep.scheme = Scheme::RtuOverTcp;
  } else {
    return bad(url, "unknown scheme \"" + std::string(scheme) + "\"");
  }
  // Splitting at the last colon makes a bare IPv6 address work: "::1:1502" gives host "::1" and
  // port "1502".
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad(url, "no port");
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  // Brackets are stripped only when both are present; "[]" then becomes an empty host and fails
  // below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad(url, "no host");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars reads "50" out of "50x", so the end must reach the end of the port. "-1" fails
  // outright for an unsigned value, and 65536 parses but exceeds the limit.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad(url, "bad port \"" + std::string(port) + "\"");
  }
  ep.host = host;
  ep.port = static_cast<uint16_t>(value);
  return ep;
}

}  // namespace velmora::modbus
