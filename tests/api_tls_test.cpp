// HTTPS through the real bridge: a self-signed certificate made by openssl, the page, the API and
// both event streams over TLS as curl sees them, the session cookie marked Secure, readiness and
// watchdog pings for systemd while the port speaks only TLS, and a start that stops with a clear
// line when the certificate or key is wrong.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// systemd's end of sd_notify: a datagram socket the bridge is pointed at with NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  const std::string& received() const { return received_; }

  // Collects datagrams until one carrying `state` has come or the limit passes.
  bool WaitFor(const std::string& state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(state) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) received_.append(buf, static_cast<size_t>(n)).append("\n");
    }
    return true;
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
  std::string received_;
};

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

  // `env` holds NAME=value pairs for the bridge's environment.
  void start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = bridgeArgs();
    if (!env.empty()) {
      argv.insert(argv.begin(), env.begin(), env.end());
      argv.insert(argv.begin(), "env");
    }
    bridge = Process(argv, dir.file("bridge.log"), dir.path());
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

  void setPassword(const std::string& password) {
    Process set({"/bin/sh", "-c", "echo \"$2\" | \"$0\" -db \"$1\" -set-password", BridgeBinary(),
                 dir.file("velmora.db"), password},
                dir.file("set.log"));
    ASSERT_EQ(set.Wait(std::chrono::seconds(30)), 0) << set.Output();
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
  setPassword("tls-пароль");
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

// The readiness probe and the watchdog's own check of the HTTP port go through TLS like any
// client; with a password set they still need no session.
TEST_F(TlsTest, SystemdIsToldReadyAndTheWatchdogIsFed) {
  NotifySocket notify(dir.file("notify.sock"));
  ASSERT_TRUE(notify.bound());
  setPassword("tls-пароль");
  // A short watchdog period, so a ping is due every second.
  start({"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=2000000"});
  // The bridge gives up on readiness after 30 s of its own.
  EXPECT_TRUE(notify.WaitFor("READY=1", std::chrono::seconds(40))) << notify.received() << bridge.Output();
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", std::chrono::seconds(20))) << notify.received() << bridge.Output();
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
