// The command-line options of the bridge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::core {

struct Options {
  std::string addr = ":8080";
  std::string db = "velmora.db";
  std::string libdb = "library.db";
  // Host names, comma-separated, that the web page and the API answer to besides IP
  // addresses, "localhost" and the machine's own names.
  std::string hosts;
  // HTTPS: the certificate (chain) and its private key, PEM files; both or neither.
  std::string tlsCert;
  std::string tlsKey;
  // How long a login session lasts without requests, e.g. "30m", "8h", "90s".
  std::string sessionIdle = "8h";
  // One-off jobs instead of serving: a new access password read from standard input, or none.
  bool setPassword = false;
  bool clearPassword = false;
  // Memory for the value history of all parameters together, in MiB; 0 keeps no history.
  uint32_t historyMB = 16;
};

inline constexpr uint32_t kMaxHistoryMB = 1024;

enum class ParseOutcome { Run, Help, Malformed };

struct ParsedOptions {
  Options options;
  ParseOutcome outcome = ParseOutcome::Run;
  std::string problem;  // what was wrong, for a malformed command line
};

// Accepts "-addr :9090", "-addr=:9090", "--addr :9090" and "--addr=:9090"; "-h", "-help" and
// "--help" ask for help. Parsing stops at "--" or at the first argument that is not an option.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// "90s", "30m", "8h" or plain seconds ("600") as seconds; 0 for anything else.
long long ParseDurationSeconds(const std::string& text);

// The option summary with the help texts.
std::string Usage(const std::string& program);

}  // namespace velmora::core
