/*
 * Turns a ConnFault into the text a user reads, and pulls the reason out of an OpenSSL error line.
 * kRows holds one text per fault at the enum's own index, which a compile-time check enforces.
 * FaultText picks that row and fills in its placeholders from the place and the detail.
 * ConnackFault maps the broker's refusal codes 1..5 onto the first five faults. TlsDetail's result
 * is meant for the {detail} of the Tls text.
 */
#include "mqtt/connfault.h"

#include <array>
#include <vector>

namespace velmora::mqtt {
namespace {

struct Row {
  ConnFault fault;
  const char* text;  // {host}, {port} and {detail} are filled in
};

constexpr std::array kRows{
    Row{ConnFault::ProtocolRefused, "брокер отклонил версию протокола (нужен MQTT 3.1.1 или 3.1)"},
    Row{ConnFault::ClientIdRefused, "брокер отклонил идентификатор клиента"},
    Row{ConnFault::BrokerUnavailable, "брокер отказал в подключении: служба MQTT недоступна"},
    Row{ConnFault::LoginRefused, "брокер отклонил логин или пароль"},
    Row{ConnFault::NotAuthorised, "брокер не разрешил подключение: неверный логин или пароль либо нет прав"},
    Row{ConnFault::NameNotFound, "узел {host} не найден: такого имени нет в DNS"},
    Row{ConnFault::NameLookupFailed, "не удалось узнать адрес узла {host}: DNS не отвечает"},
    Row{ConnFault::ConnectionRefused,
        "{host}:{port} отклоняет подключение: брокер не запущен или порт указан неверно"},
    Row{ConnFault::HostUnreachable, "узел {host} недоступен: нет маршрута до него"},
    Row{ConnFault::HostSilent, "узел {host} не отвечает на подключение к порту {port}"},
    Row{ConnFault::Tls, "ошибка TLS: {detail}"},
    Row{ConnFault::NoMqttAnswer, "брокер на {host}:{port} не ответил на подключение MQTT"},
    Row{ConnFault::Lost, "соединение с брокером разорвано"},
};

// Fails the build if a row is out of place or missing. For example, swapping the first two rows
// makes row 0 hold fault 1.
constexpr bool rowsFollowTheEnum() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<size_t>(kRows[i].fault) != i) return false;
  }
  return kRows.size() == static_cast<size_t>(ConnFault::Lost) + 1;
}
static_assert(rowsFollowTheEnum(), "one row per ConnFault, in its order");

void replaceAll(std::string& text, std::string_view mark, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains the mark itself is not
  // replaced again and the loop ends.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

// An empty line gives one empty field, "a::b" gives "a", "" and "b", and a trailing colon leaves
// an empty last field.
std::vector<std::string_view> splitColons(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t end = line.find(':');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FaultText(ConnFault fault, const FaultPlace& place, std::string_view detail) {
  std::string text = kRows[static_cast<size_t>(fault)].text;
  replaceAll(text, "{host}", place.host);
  replaceAll(text, "{port}", std::to_string(place.port));
  replaceAll(text, "{detail}", detail);
  return text;
}

std::optional<ConnFault> ConnackFault(int code) {
  // Codes 1..5 land on the first five enumerators; for example, 4 becomes index 3, LoginRefused.
  if (code < 1 || code > 5) return std::nullopt;
  return static_cast<ConnFault>(code - 1);
}

std::string TlsDetail(std::string_view opensslLine) {
  auto fields = splitColons(trim(opensslLine));
  // Fields: thread, "error", code, library, function, reason, file, line.
  std::string_view reason = fields.size() > 5 && fields[1] == "error" ? fields[5] : trim(opensslLine);
  if (reason == "certificate verify failed") return "сертификат брокера не прошёл проверку";
  // Without an OpenSSL line the cause can be any of these.
  if (reason.empty()) {
    return "соединение не установлено: сертификат брокера не прошёл проверку или выдан на другое имя, либо порт не "
           "принимает TLS";
  }
  return "соединение не установлено (" + std::string(reason) + ")";
}

}  // namespace velmora::mqtt
