/*
 * Checks how refusal codes map to texts, including codes outside 1..5, how placeholders are
 * filled, and how TlsDetail reads OpenSSL lines, bare reasons and an empty line.
 */
#include "mqtt/connfault.h"

#include <gtest/gtest.h>

namespace velmora::mqtt {
namespace {

TEST(ConnFaultTest, BrokerRefusalsByCode) {
  const FaultPlace place{"broker.lan", 1883};
  EXPECT_EQ(ConnackFault(0), std::nullopt);
  EXPECT_EQ(ConnackFault(6), std::nullopt);
  EXPECT_EQ(ConnackFault(-1), std::nullopt);
  EXPECT_EQ(FaultText(*ConnackFault(4), place), "брокер отклонил логин или пароль");
  EXPECT_EQ(FaultText(*ConnackFault(5), place),
            "брокер не разрешил подключение: неверный логин или пароль либо нет прав");
  // ConnectionRefused fills both {host} and {port} from the place.
  EXPECT_EQ(FaultText(ConnFault::ConnectionRefused, place),
            "broker.lan:1883 отклоняет подключение: брокер не запущен или порт указан неверно");
}

// The first line ends in a newline, which trim removes before splitting, so the sixth field is the
// bare reason. The empty line gives the generic text that names all three possible causes.
TEST(ConnFaultTest, TlsReasonFromTheOpenSslLine) {
  const struct {
    const char* line;
    const char* detail;
  } cases[] = {
      {"C0E6B1B4677F0000:error:0A000086:SSL routines:tls_post_process_server_certificate:certificate verify "
       "failed:../ssl/statem/statem_clnt.c:1889:\n",
       "сертификат брокера не прошёл проверку"},
      {"40C7:error:0A00010B:SSL routines:ssl3_get_record:wrong version number:../ssl/record/ssl3_record.c:354:",
       "соединение не установлено (wrong version number)"},
      {"", "соединение не установлено: сертификат брокера не прошёл проверку или выдан на другое имя, либо порт не "
           "принимает TLS"},
      {"handshake failure", "соединение не установлено (handshake failure)"},
  };
  for (const auto& c : cases) EXPECT_EQ(TlsDetail(c.line), c.detail) << c.line;
}

}  // namespace
}  // namespace velmora::mqtt
