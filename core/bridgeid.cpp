/*
 * Derives the bridge id, client id and discovery prefix from MQTTConfig, and falls back to the
 * host name or fixed defaults when the stored texts are blank. Also checks a bridge id against the
 * allowed characters and length. idChar and kMaxBridgeID serve both the cleaning of the host name
 * and CheckBridgeID, so an id built from the host name meets the same rule.
 */
#include "core/bridgeid.h"

#include <unistd.h>

#include <climits>

namespace velmora::core {
namespace {

constexpr size_t kMaxBridgeID = 64;

bool idChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
}

std::string_view trimmed(std::string_view s, std::string_view drop) {
  size_t b = s.find_first_not_of(drop);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(drop);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string HostBridgeID() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing sizeof name - 1 keeps the zeroed last byte as the terminator even when the name is cut
  // short.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "velmora";
  std::string id(name);
  for (char& ch : id) {
    if (!idChar(ch)) ch = '-';
  }
  if (id.size() > kMaxBridgeID) id.resize(kMaxBridgeID);
  return id;
}

std::string BridgeIDOf(const MQTTConfig& c) {
  std::string_view id = trimmed(c.BridgeID, " \t\r\n");
  return id.empty() ? HostBridgeID() : std::string(id);
}

std::string DiscoveryPrefixOf(const MQTTConfig& c) {
  // White space is trimmed before slashes, so " /ha/ " becomes "ha".
  std::string_view p = trimmed(trimmed(c.DiscoveryPrefix, " \t\r\n"), "/");
  return p.empty() ? kDefaultDiscoveryPrefix : std::string(p);
}

std::string ClientIDOf(const MQTTConfig& c) {
  const bool defaulted = c.ClientID.empty() || c.ClientID == kDefaultClientID;
  if (!defaulted) return c.ClientID;
  const bool ownID = !trimmed(c.BridgeID, " \t\r\n").empty();
  if (!ownID && !c.Discovery) return kDefaultClientID;
  return "velmora-" + BridgeIDOf(c);
}

bool InStatusTree(std::string_view relTopic) {
  // For example, " /velmora-bridge/x" has "velmora-bridge" as its first level. A topic without "/"
  // is its own first level.
  std::string_view t = trimmed(trimmed(relTopic, " \t\r\n\v\f"), "/");
  std::string_view first = t.substr(0, t.find('/'));
  return first == kStatusRoot;
}

Status CheckBridgeID(std::string_view raw) {
  std::string_view id = trimmed(raw, " \t\r\n");
  if (id.size() > kMaxBridgeID) {
    return Fail("ID моста (bridgeId): не длиннее " + std::to_string(kMaxBridgeID) + " символов");
  }
  for (char ch : id) {
    if (!idChar(ch)) return Fail("ID моста (bridgeId): допустимы только латинские буквы, цифры, «_» и «-»");
  }
  return {};
}

}  // namespace velmora::core
