/*
 * Command-line parsing for the bridge. ParseOptions walks the arguments in order and maps each
 * option name to a string field of Options. A value comes after '=' or from the next argument, and
 * -history-mb is converted to a number through parseHistoryMB. After the loop it checks rules that
 * span options: TLS files go as a pair, the session idle time must parse to a positive duration
 * via ParseDurationSeconds, and the two password jobs exclude each other. Every failure ends with
 * outcome Malformed and a problem text; Usage gives the matching help text.
 */
#include "core/options.h"

#include <charconv>

namespace velmora::core {
namespace {

// A whole number of MiB within the bound; the problem text otherwise.
std::string parseHistoryMB(const std::string& value, uint32_t& out) {
  uint32_t n = 0;
  // from_chars on an unsigned type refuses a sign or an overflow. The end check refuses trailing
  // text such as "16MB". "2048" parses but is over the bound.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || n > kMaxHistoryMB) {
    return "invalid value \"" + value + "\" for flag -history-mb: нужно целое число от 0 до " +
           std::to_string(kMaxHistoryMB);
  }
  // The field changes only on success.
  out = n;
  return "";
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" or any word without a leading dash is also too short or dash-less and stops
    // parsing, leaving later arguments unread.
    if (arg == "--" ) break;
    if (arg.size() < 2 || arg[0] != '-') break;
    // One or two dashes are stripped, so "---x" leaves "-x" and "-=x" leaves "=x", which the next
    // check rejects.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.outcome = ParseOutcome::Malformed;
      parsed.problem = "bad flag syntax: " + arg;
      return parsed;
    }
    if (name == "h" || name == "help") {
      parsed.outcome = ParseOutcome::Help;
      return parsed;
    }
    // These take no value: "-set-password=x" does not match here and then fails below as an
    // undefined flag named set-password.
    if (name == "set-password" || name == "clear-password") {
      (name == "set-password" ? parsed.options.setPassword : parsed.options.clearPassword) = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    // The split is at the first '='. "-addr=" gives an empty value and does not consume the next
    // argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // history-mb's text goes into a local string, so every known name has a target before
    // conversion.
    const bool number = name == "history-mb";
    std::string text;
    std::string* target = number ? &text
                          : name == "addr" ? &parsed.options.addr
                          : name == "db" ? &parsed.options.db
                          : name == "libdb" ? &parsed.options.libdb
                          : name == "hosts" ? &parsed.options.hosts
                          : name == "tls-cert" ? &parsed.options.tlsCert
                          : name == "tls-key" ? &parsed.options.tlsKey
                          : name == "session-idle" ? &parsed.options.sessionIdle
                                            : nullptr;
    if (target == nullptr) {
      parsed.outcome = ParseOutcome::Malformed;
      parsed.problem = "flag provided but not defined: -" + name;
      return parsed;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        parsed.outcome = ParseOutcome::Malformed;
        parsed.problem = "flag needs an argument: -" + name;
        return parsed;
      }
      // The next argument is taken even when it starts with a dash: "-addr -db" sets addr to
      // "-db".
      value = args[++i];
    }
    *target = value;
    if (number) {
      parsed.problem = parseHistoryMB(value, parsed.options.historyMB);
      if (!parsed.problem.empty()) {
        parsed.outcome = ParseOutcome::Malformed;
        return parsed;
      }
    }
  }
  auto malformed = [&](std::string problem) {
    parsed.outcome = ParseOutcome::Malformed;
    parsed.problem = std::move(problem);
    return parsed;
  };
  if (parsed.options.tlsCert.empty() != parsed.options.tlsKey.empty()) {
    return malformed("-tls-cert and -tls-key go together");
  }
  // The default "8h" gives 28800. "0s", "1.5h" and an empty text give 0 and fail.
  if (ParseDurationSeconds(parsed.options.sessionIdle) <= 0) {
    return malformed("invalid value \"" + parsed.options.sessionIdle + "\" for flag -session-idle");
  }
  if (parsed.options.setPassword && parsed.options.clearPassword) {
    return malformed("-set-password and -clear-password exclude each other");
  }
  return parsed;
}

// A trailing s, m or h picks the unit, and a bare number is seconds. The 9-digit limit keeps
// 999999999×3600 inside long long. "30m" gives 1800; "-5m", "m" and "1.5h" give 0.
long long ParseDurationSeconds(const std::string& text) {
  if (text.empty()) return 0;
  long long unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 's': unit = 1; digits.pop_back(); break;
    case 'm': unit = 60; digits.pop_back(); break;
    case 'h': unit = 3600; digits.pop_back(); break;
    default: break;
  }
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(digits) * unit;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -addr string\n"
         "    \tадрес HTTP-сервера, напр. :8080 (default \":8080\")\n"
         "  -db string\n"
         "    \tпуть к основной базе SQLite (default \"velmora.db\")\n"
         "  -history-mb int\n"
         "    \tпамять под историю значений для графиков на все параметры, МиБ (0 — история не\n"
         "    \tведётся; когда её не хватает, графики охватывают меньше часа и суток) (default 16)\n"
         "  -hosts string\n"
         "    \tдополнительные имена этой машины через запятую, напр. bridge.lan; запросы с другими\n"
         "    \tименами в Host отклоняются (IP-адреса, localhost и имя машины разрешены всегда)\n"
         "  -libdb string\n"
         "    \tпуть к базе библиотеки устройств (default \"library.db\")\n"
         "  -set-password\n"
         "    \tзадать пароль доступа к странице и API (читается со стандартного ввода) и выйти\n"
         "  -clear-password\n"
         "    \tснять пароль доступа и выйти (так сбрасывают забытый пароль)\n"
         "  -session-idle string\n"
         "    \tсколько сеанс входа живёт без запросов, напр. 30m, 8h (default \"8h\")\n"
         "  -tls-cert string\n"
         "    \tфайл сертификата (PEM) для HTTPS; вместе с -tls-key\n"
         "  -tls-key string\n"
         "    \tфайл закрытого ключа (PEM) для HTTPS\n";
}

}  // namespace velmora::core
