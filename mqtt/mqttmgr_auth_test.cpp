// The connection manager against brokers that want something: a login (mosquitto password
// file) and TLS with a certificate authority made by the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mqtt/mqttmgr.h"
#include "mqtt/testpeer.h"
#include "tests/support/broker.h"

namespace velmora::mqtt {
namespace {

using namespace std::chrono_literals;
using velmora::testing::Broker;
using velmora::testing::BrokerOptions;
using velmora::testing::TempDir;
using velmora::testing::WaitFor;
using namespace velmora::mqtt::testing;

ManagerOptions quick() {
  ManagerOptions o;
  o.firstRetry = 50ms;
  return o;
}

constexpr const char* kNotAuthorised = "брокер не разрешил подключение: неверный логин или пароль либо нет прав";
// OpenSSL's own reason is not asked for (see mqtt/client.cpp), so both failures read alike.
constexpr const char* kOtherName =
    "ошибка TLS: соединение не установлено: сертификат брокера не прошёл проверку или выдан на другое имя, либо "
    "порт не принимает TLS";
constexpr const char* kUntrusted = kOtherName;

// Waits for `attempts` more connections in the broker's log than it had, then tells whether
// the manager is still trying ("connecting") with `cause` as its error, and has logged that
// cause once since `logged` (its count in the log before the settings were applied).
::testing::AssertionResult keepsTryingWith(Broker& broker, MQTTManager& mgr, int before, int attempts,
                                           const std::string& cause, int logged) {
  if (!WaitFor([&] { return CountInBrokerLog(broker.log(), "New connection from") >= before + attempts; }, 30s)) {
    return ::testing::AssertionFailure() << "too few attempts:\n" << broker.log();
  }
  if (!WaitFor([&] { return mgr.Status().lastErr == cause; })) {
    return ::testing::AssertionFailure() << mgr.Status().state << " / " << mgr.Status().lastErr;
  }
  if (mgr.Status().state != "connecting") return ::testing::AssertionFailure() << mgr.Status().state;
  // The state changes before the line is written, so a slow machine may read the state first.
  std::string line = "[mqtt] первичное подключение не удалось: " + cause + " (повтор автоматически)";
  WaitFor([&] { return LogCapture::Count(line) > logged; });
  int count = LogCapture::Count(line);
  if (count != logged + 1) return ::testing::AssertionFailure() << "logged " << count - logged << "x\n" << LogCapture::All();
  return ::testing::AssertionSuccess();
}

TEST(MQTTAuthTest, OnlyTheRightLoginGoesOnline) {
  LogCapture logs;
  TempDir dir;
  ASSERT_TRUE(velmora::testing::MakePasswordFile(dir.file("passwd"), "alice", "s3cret-pw"));
  Broker broker(BrokerOptions{.passwordFile = dir.file("passwd")});
  ASSERT_TRUE(broker.Start()) << broker.log();

  const struct {
    const char* user;
    const char* password;
    bool online;
  } cases[] = {
      {"", "s3cret-pw", false},  // a password without a login is not sent
      {"alice", "wrong-pw", false},
      {"alice", "s3cret-pw", true},
  };
  auto mgr = NewMQTTManager(quick());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker.port();
    cfg.Enabled = true;
    cfg.Username = c.user;
    cfg.Password = c.password;
    int before = CountInBrokerLog(broker.log(), "New connection from");
    int logged = LogCapture::Count(kNotAuthorised);
    mgr->Apply(cfg);
    if (c.online) {
      EXPECT_TRUE(WaitFor([&] { return mgr->Status().state == "online"; })) << broker.log();
      EXPECT_NE(broker.log().find("u'alice'"), std::string::npos);
      EXPECT_EQ(mgr->Status().lastErr, "");
    } else {
      // mosquitto answers a wrong login as well as a missing one with "not authorised".
      EXPECT_TRUE(keepsTryingWith(broker, *mgr, before, 3, kNotAuthorised, logged));
    }
  }
  EXPECT_EQ(LogCapture::All().find("pw"), std::string::npos) << LogCapture::All();
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A certificate authority (ca.crt) and a broker certificate (server.crt, server.key) signed by
// it for the given subject alternative name.
bool makeCertificates(const TempDir& dir, const std::string& altName) {
  std::string d = dir.path();
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  velmora::testing::WriteFile(d + "/ext.cnf", "subjectAltName=" + altName + "\n");
  return run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.crt -days 2 -subj '/CN=Test CA'") &&
         run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj '/CN=broker'") &&
         run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/server.crt -days 2 -extfile " + d + "/ext.cnf");
}

MQTTConfig tlsConfig(int port) {
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Enabled = true;
  cfg.UseTLS = true;
  return cfg;
}

TEST(MQTTAuthTest, TlsVerifiesTheBrokerUnlessInsecure) {
  LogCapture logs;
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir, "IP:127.0.0.1"));
  Broker broker(BrokerOptions{.certFile = dir.file("server.crt"), .keyFile = dir.file("server.key")});
  ASSERT_TRUE(broker.Start()) << broker.log();

  MQTTConfig cfg = tlsConfig(broker.port());
  auto mgr = NewMQTTManager(quick());

  // Signed by an authority the system does not trust: never online.
  int before = CountInBrokerLog(broker.log(), "New connection from");
  mgr->Apply(cfg);
  EXPECT_TRUE(keepsTryingWith(broker, *mgr, before, 3, kUntrusted, 0));

  // The same certificate once its authority is among the trusted roots.
  ASSERT_EQ(setenv("SSL_CERT_FILE", dir.file("ca.crt").c_str(), 1), 0);
  mgr->Apply(cfg);
  EXPECT_TRUE(WaitFor([&] { return mgr->Status().state == "online"; })) << broker.log();
  unsetenv("SSL_CERT_FILE");

  // Without verification any certificate will do.
  cfg.TLSInsecure = true;
  mgr->Apply(cfg);
  ASSERT_TRUE(WaitFor([&] { return mgr->Status().state == "online"; })) << broker.log();

  Peer reader(broker.port(), "reader");  // plain TCP cannot reach a TLS listener
  EXPECT_FALSE(reader.Connected());
}

TEST(MQTTAuthTest, TlsChecksTheNameInTheCertificate) {
  LogCapture logs;
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir, "DNS:elsewhere.example"));
  Broker broker(BrokerOptions{.certFile = dir.file("server.crt"), .keyFile = dir.file("server.key")});
  ASSERT_TRUE(broker.Start()) << broker.log();

  // A trusted authority vouches for another host: not good enough.
  ASSERT_EQ(setenv("SSL_CERT_FILE", dir.file("ca.crt").c_str(), 1), 0);
  auto mgr = NewMQTTManager(quick());
  mgr->Apply(tlsConfig(broker.port()));
  EXPECT_TRUE(keepsTryingWith(broker, *mgr, 0, 3, kOtherName, 0));
  mgr->Close();
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace velmora::mqtt
