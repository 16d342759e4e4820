// HTTPS through the real bridge: a self-signed certificate made by openssl, the page, the API and
// both event streams over TLS as curl sees them, the session cookie marked Secure, and a start
// that stops with a clear line when the certificate or key is wrong.
#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

struct Ran {
  int exit = -1;
  std::string output;
};

// Runs a command to its end (bounded) and returns its exit status with what it printed.
Ran Command(const TempDir& dir, const std::vector<std::string>& argv, const std::string& name) {
  Process p(argv, dir.file(name));
  Ran run;
  run.exit = p.Wait(std::chrono::seconds(30));
  run.output = p.Output();
  return run;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ran made = Command(dir, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "2",
                             "-subj", "/CN=localhost"},
                       "openssl.log");
    ASSERT_EQ(made.exit, 0) << made.output;
    port = FreePort();
    base = "https://127.0.0.1:" + std::to_string(port);
  }

  std::vector<std::string> bridgeArgs() const {
    return {BridgeBinary(), "-addr", "127.0.0.1:" + std::to_string(port), "-db", dir.file("velmora.db"), "-libdb",
            dir.file("library.db"), "-tls-cert", dir.file("cert.pem"), "-tls-key", dir.file("key.pem")};
  }

  void start() {
    bridge = Process(bridgeArgs(), dir.file("bridge.log"), dir.path());
    ASSERT_TRUE(WaitFor([&] { return curl({base + "/api/version"}).output.find("\"version\"") != std::string::npos; },
                        std::chrono::seconds(20)))
        << bridge.Output();
  }

  // curl against the bridge, trusting its self-signed certificate; -i puts the head first.
  Ran curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-k", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Command(dir, argv, "curl-" + std::to_string(++calls) + ".log");
  }

  TempDir dir;
  int port = 0;
  std::string base;
  Process bridge;
  int calls = 0;
};

TEST_F(TlsTest, ServesThePageTheAPIAndBothStreams) {
  start();
  EXPECT_NE(curl({base + "/"}).output.find("<title>"), std::string::npos);
  Ran created = curl({"-X", "POST", "-d", TcpGateway("Через TLS", 1502, false).dump(), base + "/api/gateways"});
  EXPECT_NE(created.output.find("HTTP/1.1 200"), std::string::npos) << created.output;
  EXPECT_NE(curl({base + "/api/gateways"}).output.find("Через TLS"), std::string::npos);

  // The streams are bounded by curl's own limit; their first bytes are all that is looked at.
  Ran status = curl({"-N", "--max-time", "4", base + "/api/stream"});
  EXPECT_NE(status.output.find("text/event-stream"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("data: {\"gateways\":["), std::string::npos) << status.output;
  Ran traffic = curl({"-N", "--max-time", "2", base + "/api/modbus/stream"});
  EXPECT_NE(traffic.output.find("text/event-stream"), std::string::npos) << traffic.output;

  // Plain HTTP on the TLS port gets no answer, and the bridge goes on serving.
  Ran plain = Command(dir, {"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/api/version"},
                      "plain.log");
  EXPECT_NE(plain.exit, 0);
  EXPECT_EQ(plain.output.find("version"), std::string::npos);
  EXPECT_NE(curl({base + "/api/version"}).output.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(bridge.Output().find("откройте https://127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST_F(TlsTest, TheSessionCookieIsSecureAndItsStreamEndsWithIt) {
  Process set({"/bin/sh", "-c", "echo tls-пароль | \"$0\" -db \"$1\" -set-password", BridgeBinary(),
               dir.file("velmora.db")},
              dir.file("set.log"));
  ASSERT_EQ(set.Wait(std::chrono::seconds(30)), 0) << set.Output();
  start();
  EXPECT_NE(curl({base + "/api/gateways"}).output.find("HTTP/1.1 401"), std::string::npos);

  std::string jar = dir.file("cookies");
  Ran login = curl({"-c", jar, "-X", "POST", "-d", R"({"password":"tls-пароль"})", base + "/api/login"});
  EXPECT_NE(login.output.find("Set-Cookie: velmora_session="), std::string::npos) << login.output;
  EXPECT_NE(login.output.find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos) << login.output;
  EXPECT_NE(curl({"-b", jar, base + "/api/gateways"}).output.find("HTTP/1.1 200"), std::string::npos);

  Process stream({"curl", "-s", "-k", "-N", "--max-time", "60", "-b", jar, base + "/api/stream"}, dir.file("stream.log"));
  ASSERT_TRUE(WaitFor([&] { return stream.Output().find("data: ") != std::string::npos; }, std::chrono::seconds(20)))
      << stream.Output();
  EXPECT_NE(curl({"-b", jar, "-X", "POST", base + "/api/logout"}).output.find("HTTP/1.1 200"), std::string::npos);
  // The stream ends with the session, long before curl's own limit.
  EXPECT_NE(stream.Wait(std::chrono::seconds(20)), -1);
}

TEST_F(TlsTest, AWrongCertificateOrKeyStopsTheStart) {
  Ran other = Command(dir, {"openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                            dir.file("other.pem")},
                      "other.log");
  ASSERT_EQ(other.exit, 0) << other.output;
  struct Case {
    std::string cert, key, says;
    int exit;
  };
  const Case cases[] = {
      {dir.file("cert.pem"), dir.file("other.pem"), "HTTPS: ключ " + dir.file("other.pem") + ": ", 1},
      {dir.file("missing.pem"), dir.file("key.pem"), "HTTPS: сертификат " + dir.file("missing.pem"), 1},
      {dir.file("cert.pem"), "", "-tls-cert and -tls-key go together", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {BridgeBinary(), "-addr", "127.0.0.1:" + std::to_string(port), "-db",
                                     dir.file("velmora.db"), "-libdb", dir.file("library.db"), "-tls-cert", c.cert};
    if (!c.key.empty()) argv.insert(argv.end(), {"-tls-key", c.key});
    Ran run = Command(dir, argv, "bad-" + std::to_string(++n) + ".log");
    EXPECT_EQ(run.exit, c.exit);
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace velmora::testing
