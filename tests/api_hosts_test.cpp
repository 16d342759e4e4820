// Host names through the real bridge: a request is answered only when its Host names this
// machine (an IP address, localhost, the machine's own names, or a name given with -hosts), so
// that a page whose own name was pointed at the bridge (DNS rebinding) reads and changes nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

// Sends one request as given (a client library would fill in a Host of its own) and returns
// the status of the answer, 0 when none came.
int StatusFor(int port, const std::string& request, std::string* body = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    shutdown(fd, SHUT_WR);
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  if (body != nullptr) *body = answer.substr(std::min(answer.find("\r\n\r\n") + 4, answer.size()));
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string Get(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

std::string MachineName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

struct HostCase {
  std::string host;
  int plain;      // status without -hosts
  int withNames;  // status with -hosts "bridge.lan, Other.Lan."
};

TEST(HostNames, OnlyNamesOfThisMachineAreAnswered) {
  TempDir plainDir, namedDir;
  Bridge plain(plainDir);
  Bridge named(namedDir, {"-hosts", "bridge.lan, Other.Lan."});
  ASSERT_TRUE(plain.Start()) << plain.log();
  ASSERT_TRUE(named.Start()) << named.log();
  const std::string port = ":" + std::to_string(plain.port());
  const std::string machine = MachineName();
  const std::string label = machine.substr(0, machine.find('.'));
  const HostCase cases[] = {
      {"127.0.0.1" + port, 200, 200},
      {"127.0.0.1", 200, 200},
      {"10.20.30.40:8080", 200, 200},
      {"[::1]" + port, 200, 200},
      {"localhost" + port, 200, 200},
      {"LOCALHOST.", 200, 200},
      {machine + port, 200, 200},
      {label + ".local" + port, 200, 200},
      {"bridge.lan" + port, 403, 200},
      {"BRIDGE.lan.", 403, 200},
      {"other.lan:80", 403, 200},
      {"evil.example" + port, 403, 403},
      {"bridge.lan.evil.example", 403, 403},
      {"127.0.0.1.evil.example", 403, 403},
      {"localhost.evil.example", 403, 403},
      {"", 403, 403},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(StatusFor(plain.port(), Get("/api/version", c.host)), c.plain) << c.host;
    EXPECT_EQ(StatusFor(named.port(), Get("/api/version", c.host)), c.withNames) << c.host << " with -hosts";
  }
}

// The refusal comes before any route: the backup (with the broker password), the page and a
// write are all refused alike, and the write changes nothing.
TEST(HostNames, RefusalCoversEveryRoute) {
  TempDir dir;
  Bridge bridge(dir);
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  Call(bridge, "PUT", "/api/mqtt", {{"host", "broker.lan"}, {"password", "s3cret"}, {"enabled", false}});
  const std::string evil = "evil.example:" + std::to_string(bridge.port());
  const std::string refusal =
      R"({"error":"неизвестное имя хоста \")" + evil +
      R"(\": откройте страницу по IP-адресу или добавьте имя в параметр -hosts"})" "\n";
  const std::string body = R"({"name":"x","host":"1.2.3.4","port":502})";
  const std::string requests[] = {
      Get("/api/export", evil),
      Get("/", evil),
      Get("/api/stream", evil),
      "POST /api/gateways HTTP/1.1\r\nHost: " + evil + "\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body,
  };
  for (const std::string& request : requests) {
    std::string answer;
    EXPECT_EQ(StatusFor(bridge.port(), request, &answer), 403) << request;
    EXPECT_EQ(answer, refusal) << request;
  }
  EXPECT_EQ(Body(bridge.Get("/api/gateways")), json::array());
}

// HTTP/1.0 allows a request without Host; browsers always send one, so only hand-made
// requests lack it, and they are refused too.
TEST(HostNames, RequestWithoutHostIsRefused) {
  TempDir dir;
  Bridge bridge(dir);
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  std::string answer;
  EXPECT_EQ(StatusFor(bridge.port(), "GET /api/version HTTP/1.0\r\n\r\n", &answer), 403);
  EXPECT_EQ(answer, R"({"error":"запрос без заголовка Host отклонён"})" "\n");
  EXPECT_EQ(StatusFor(bridge.port(), "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"), 200);
}

TEST(HostNames, StartUpLineNamesAUsableAddressAndTheAcceptedNames) {
  TempDir dir;
  Bridge bridge(dir, {"-hosts", "bridge.lan"});
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  std::string log = bridge.log();
  EXPECT_NE(log.find("HTTP-сервер слушает " + bridge.addr() + " — откройте http://" + bridge.addr() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Имена хоста: принимаются IP-адреса и localhost, "), std::string::npos) << log;
  EXPECT_NE(log.find(", bridge.lan (другие имена добавляются параметром -hosts)\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::testing
