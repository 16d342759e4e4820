// Why a broker connection failed, in words the person at the web page can act on. The kind
// comes from the broker's refusal code, from TLS, or from our own look at the way to the
// broker (name lookup, then a TCP connection) when the client library only says "failure".
// Internal to mqtt/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mqtt {

enum class ConnFault {
  ProtocolRefused,    // CONNACK 1
  ClientIdRefused,    // CONNACK 2
  BrokerUnavailable,  // CONNACK 3
  LoginRefused,       // CONNACK 4
  NotAuthorised,      // CONNACK 5 (mosquitto's answer to a wrong password as well)
  NameNotFound,
  NameLookupFailed,
  ConnectionRefused,
  HostUnreachable,
  HostSilent,
  Tls,
  NoMqttAnswer,
  Lost,
};

// Where the client was connecting to; part of most texts.
struct FaultPlace {
  std::string host;
  int port = 0;
};

// The text of a fault; `detail` completes the TLS text.
std::string FaultText(ConnFault fault, const FaultPlace& place, std::string_view detail = "");

// The fault of a CONNACK refusal code; none for codes outside 1..5.
std::optional<ConnFault> ConnackFault(int code);

// The reason of an OpenSSL error line ("...:error:0A000086:SSL routines:func:reason:file:line:"),
// in Russian where we know it; "" when the handshake failed without one.
std::string TlsDetail(std::string_view opensslLine);

}  // namespace velmora::mqtt
