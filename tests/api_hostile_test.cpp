// Hostile input against the real bridge: oversized and never-finished bodies, deeply nested and
// out-of-range JSON, invalid UTF-8, path tricks on the static files, oversized request heads,
// slow clients and malformed requests. Each one must get a clear error or be dropped, nothing
// may be stored from it, and the bridge must keep serving everybody else meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/http/connection.h"
#include "tests/api_testutil.h"
#include "tests/support/sanitizer.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kNotFoundBody = "404 page not found\n";

// One client connection made by hand, for bytes an HTTP client library would refuse to send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  void EndWriting() { shutdown(fd_, SHUT_WR); }
  // Everything the server sends until it closes the connection (or resets it), waiting at most
  // `limit`. `closed` tells whether the server ended the connection within the limit.
  std::string ReadToEnd(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
      } else {
        out.append(buf, static_cast<size_t>(n));
      }
    }
    if (closed != nullptr) *closed = ended;
    return out;
  }
  // True once the server has closed (or reset) this connection; reads and drops what it sent.
  bool ClosedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    return recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Sends a whole request, ends the writing side, and returns the server's answer text.
std::string Exchange(int port, const std::string& request, std::chrono::milliseconds limit = 15s) {
  RawConn conn(port);
  if (!conn.connected() || !conn.Send(request)) return "";
  conn.EndWriting();
  return conn.ReadToEnd(limit);
}

// The status code of the first answer in a raw text, 0 when there is none.
int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string BodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string ErrorBody(const std::string& text) { return json{{"error", text}}.dump() + "\n"; }

std::string Nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// Peak resident memory of a process in KiB (VmHWM).
long PeakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge_.Start()) << bridge_.log(); }

  // After every group of hostile requests the bridge is still up and answering.
  void TearDown() override {
    EXPECT_TRUE(bridge_.process().running()) << bridge_.log();
    EXPECT_EQ(bridge_.Get("/api/version").status, 200) << bridge_.log();
  }

  int port() const { return bridge_.port(); }

  TempDir dir_;
  Bridge bridge_{dir_};
};

TEST_F(HostileInputTest, OversizedBodiesAreRefusedWithoutReadingThem) {
  const std::string tooLarge = ErrorBody("тело запроса слишком большое");
  struct Case {
    const char* what;
    std::string lengthHeader;
    int status;
    std::string body;
  } cases[] = {
      {"one byte over the cap", "Content-Length: 16777217\r\n", 413, tooLarge},
      {"far over the cap", "Content-Length: 1099511627776\r\n", 413, tooLarge},
      {"beyond 64 bits", "Content-Length: 99999999999999999999999\r\n", 413, tooLarge},
      {"negative", "Content-Length: -1\r\n", 400, ""},
      {"not a number", "Content-Length: 12abc\r\n", 400, ""},
  };
  const std::string filler(64 * 1024, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The client keeps sending body bytes for as long as it gets no answer: the answer must
    // come at once, not after the server has read all that was announced.
    RawConn conn(port());
    ASSERT_TRUE(conn.Send("POST /api/gateways HTTP/1.1\r\n" + kHost + c.lengthHeader + "\r\n"));
    std::string answer;
    for (size_t sent = 0; sent < 64 * filler.size() && answer.empty(); sent += filler.size()) {
      answer = conn.ReadToEnd(50ms);
      if (answer.empty() && !conn.Send(filler)) break;
    }
    answer += conn.ReadToEnd(5s);
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_EQ(BodyOf(answer), c.body);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(Body(bridge_.Get("/api/gateways")), json::array());
}

TEST_F(HostileInputTest, AnnouncedBodyThatNeverArrivesIsDropped) {
  // The client promises a body, sends a little of it and then nothing; the connection must end
  // after the read time-out while other clients are served as usual.
  RawConn conn(port());
  ASSERT_TRUE(conn.Send("POST /api/gateways HTTP/1.1\r\n" + kHost + "Content-Length: 1000000\r\n\r\n{\"name\":"));
  EXPECT_EQ(bridge_.Get("/api/version").status, 200);
  bool closed = false;
  std::string answer = conn.ReadToEnd(30s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(answer.empty() || StatusOf(answer) == 400) << answer;
  EXPECT_EQ(Body(bridge_.Get("/api/gateways")), json::array());
}

TEST_F(HostileInputTest, DeeplyNestedBodiesAreRefused) {
  const std::string badJSON = ErrorBody("неверный JSON");
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"nested ids", "PUT", "/api/devices/order", "{\"ids\":" + Nested(100000) + "}", 400, badJSON},
      {"nested body", "POST", "/api/gateways", Nested(100000), 400, badJSON},
      {"nested objects", "PUT", "/api/mqtt", [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s + "1" + std::string(100000, '}');
       }(), 400, badJSON},
      {"nested option list", "POST", "/api/devices/1/params", "{\"enum\":" + Nested(100000) + "}", 400, badJSON},
      {"nested backup", "POST", "/api/import", "{\"gateways\":[{\"devices\":" + Nested(100000) + "}]}", 400,
       ErrorBody("неверный файл настроек")},
      {"nested rename", "PUT", "/api/devices/1/rename", "{\"name\":" + Nested(100000) + "}", 400,
       ErrorBody("нужно имя")},
      {"just under the cap", "PUT", "/api/devices/order", "{\"ids\":[],\"x\":" + Nested(63) + "}", 200,
       "{\"ok\":true}\n"},
      {"just over the cap", "PUT", "/api/devices/order", "{\"ids\":[],\"x\":" + Nested(64) + "}", 400, badJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer a = bridge_.Request(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    ASSERT_TRUE(bridge_.process().running()) << bridge_.log();
  }
}

TEST_F(HostileInputTest, BodiesUpToTheCapCostLittleMemory) {
  // At the size cap, a body of "[" once grew the process by more than a gigabyte, and one of
  // small numbers by 300 MB; the list of ids also kept the database busy for most of a minute.
  const size_t cap = 16 * 1024 * 1024;
  std::string zeros = "[";
  while (zeros.size() < cap - 16) zeros += "0,";
  zeros += "0]";
  std::string ids = "{\"ids\":[";
  while (ids.size() < cap - 16) ids += "1,";
  ids += "1]}";
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {
      {"brackets", "POST", "/api/gateways", std::string(cap - 64, '[')},
      {"small numbers", "POST", "/api/gateways", zeros},
      {"ids", "PUT", "/api/devices/order", ids},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer a = bridge_.Request(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, ErrorBody("неверный JSON"));
  }
  long peak = PeakResidentKiB(bridge_.process().pid());
  ASSERT_GT(peak, 0);
#ifndef VELMORA_SANITIZED
  EXPECT_LT(peak, 256 * 1024) << "peak resident KiB";
#else
  std::printf("peak resident %ld KiB; the bound holds in the plain build (a sanitizer keeps freed bodies)\n", peak);
#endif
}

TEST_F(HostileInputTest, OutOfRangeNumbersAreRefusedAndNothingIsStored) {
  int64_t gw = CreateGateway(bridge_, {{"name", "G"}, {"port", 502}});
  int64_t dev = CreateDevice(bridge_, {{"gatewayId", gw}, {"name", "D"}, {"slaveId", 3}, {"pollSeconds", 7}});
  int64_t par = AddParam(bridge_, dev, {{"pkey", "p"}, {"address", 10}, {"bitMask", 255}, {"access", "rw"}});
  ASSERT_GT(par, 0);
  const json gatewaysBefore = Body(bridge_.Get("/api/gateways"));
  const json devicesBefore = Body(bridge_.Get("/api/devices"));
  const json mqttBefore = Body(bridge_.Get("/api/mqtt"));
  const std::string g = "/api/gateways/" + std::to_string(gw);
  const std::string d = "/api/devices/" + std::to_string(dev);
  const std::string p = "/api/params/" + std::to_string(par);
  const std::string badJSON = ErrorBody("неверный JSON");
  const std::string badID = ErrorBody("неверный id");
  // A number past the parser's range fails the body; one that only misses its field names it.
  auto wrong = [](const std::string& key) { return ErrorBody(key + ": неверный JSON"); };
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string answer;
  } cases[] = {
      {"PUT", g, R"({"name":"G","port":1e400})", badJSON},
      {"PUT", g, R"({"name":"G","port":-1e400})", badJSON},
      {"PUT", g, R"({"name":"G","port":99999999999999999999999})", wrong("port")},
      {"PUT", g, R"({"name":"G","port":4294967798})", wrong("port")},  // 502 once wrapped to 32 bits
      {"PUT", g, R"({"name":"G","port":502.5})", wrong("port")},
      {"PUT", g, R"({"name":"G","port":5.02e2})", wrong("port")},
      {"PUT", g, R"({"name":"G","port":"502"})", wrong("port")},
      {"PUT", g, R"({"name":"G","timeoutMs":18446744073709551616})", wrong("timeoutMs")},
      {"POST", "/api/gateways", R"({"name":"N","gapMs":-2147483649})", wrong("gapMs")},
      {"POST", "/api/devices", R"({"gatewayId":1,"slaveId":4294967299})", wrong("slaveId")},
      {"POST", "/api/devices", R"({"gatewayId":1e400,"slaveId":1})", badJSON},
      {"PUT", d, R"({"gatewayId":1,"name":"D","pollSeconds":1e10})", wrong("pollSeconds")},
      {"PUT", d, R"({"gatewayId":1,"name":"D","slaveId":-4294967293})", wrong("slaveId")},
      {"POST", d + "/params", R"({"pkey":"q","address":4294967306})", wrong("address")},
      {"POST", d + "/params", R"({"pkey":"q","bitMask":-1})", wrong("bitMask")},
      {"POST", d + "/params", R"({"pkey":"q","bitMask":65536})", wrong("bitMask")},
      {"PUT", p, R"({"pkey":"p","invalidValue":1.5})", wrong("invalidValue")},
      {"PUT", p, R"({"pkey":"p","scale":1e400})", badJSON},
      {"PUT", p, R"({"pkey":"p","vmax":-1e999})", badJSON},
      {"PUT", "/api/devices/order", R"({"ids":[1e400]})", badJSON},
      {"PUT", "/api/devices/order", R"({"ids":[9223372036854775808]})", badJSON},
      {"PUT", "/api/devices/order", R"({"ids":[1.0]})", badJSON},
      {"PUT", "/api/devices/order", R"({"ids":["1"]})", badJSON},
      {"PUT", "/api/mqtt", R"({"host":"h","port":65536e30})", wrong("port")},
      {"POST", p + "/command", R"({"payload":1e400})", badJSON},
      {"PUT", "/api/gateways/99999999999999999999999", R"({"name":"G"})", badID},
      {"PUT", "/api/gateways/1e3", R"({"name":"G"})", badID},
      {"PUT", "/api/gateways/0x10", R"({"name":"G"})", badID},
      {"DELETE", "/api/devices/-9223372036854775809", "", badID},
  };
  for (const auto& c : cases) {
    HttpAnswer a = bridge_.Request(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Body(bridge_.Get("/api/gateways")), gatewaysBefore);
  EXPECT_EQ(Body(bridge_.Get("/api/devices")), devicesBefore);
  EXPECT_EQ(Body(bridge_.Get("/api/mqtt")), mqttBefore);
  // Numbers in the query are read leniently and never fail the request.
  for (const char* query : {"limit=1e400", "limit=99999999999999999999999", "limit=-1", "since=-99999999999999999999",
                            "gateway=99999999999999999999&device=1e9"}) {
    HttpAnswer a = bridge_.Get(std::string("/api/modbus/log?") + query);
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_TRUE(Body(a).is_array()) << query;
  }
}

TEST_F(HostileInputTest, InvalidUtf8IsRefusedAndAnswersStayValidJson) {
  int64_t gw = CreateGateway(bridge_, {{"name", "G"}});
  int64_t dev = CreateDevice(bridge_, {{"gatewayId", gw}, {"name", "D"}});
  int64_t par = AddParam(bridge_, dev, {{"pkey", "p"}, {"access", "rw"}});
  ASSERT_GT(par, 0);
  const std::string d = "/api/devices/" + std::to_string(dev);
  const std::string p = "/api/params/" + std::to_string(par);
  const char* badTexts[] = {
      "\xff",                // never a UTF-8 byte
      "ab\x80",              // a continuation byte alone
      "\xc0\xaf",            // overlong "/"
      "\xed\xa0\x80",        // a UTF-16 surrogate encoded as UTF-8
      "\xf4\x90\x80\x80",    // beyond U+10FFFF
      "\xe2\x82",            // cut short
      "\\ud800",             // an escaped lone high surrogate
      "x\\udc00y",           // an escaped lone low surrogate
  };
  struct Target {
    const char* method;
    std::string path;
    std::string before;  // the JSON text up to the string
    std::string after;
    std::string answer;
  } targets[] = {
      {"POST", "/api/gateways", R"({"name":")", R"("})", ErrorBody("неверный JSON")},
      {"PUT", "/api/gateways/" + std::to_string(gw), R"({"host":")", R"("})", ErrorBody("неверный JSON")},
      {"POST", "/api/devices", R"({"gatewayId":1,"name":")", R"("})", ErrorBody("неверный JSON")},
      {"PUT", d + "/rename", R"({"name":")", R"("})", ErrorBody("нужно имя")},
      {"PUT", p + "/rename", R"({"name":")", R"("})", ErrorBody("нужно имя")},
      {"PUT", p, R"({"pkey":"p","enum":[{"v":1,"t":")", R"("}]})", ErrorBody("неверный JSON")},
      {"PUT", "/api/mqtt", R"({"baseTopic":")", R"("})", ErrorBody("неверный JSON")},
      {"POST", p + "/command", R"({"payload":")", R"("})", ErrorBody("неверный JSON")},
      {"POST", "/api/import", R"({"gateways":[{"name":")", R"("}]})", ErrorBody("неверный файл настроек")},
      {"PUT", "/api/devices/order", R"({"ids":[],")", R"(":1})", ErrorBody("неверный JSON")},
  };
  for (const auto& t : targets) {
    for (const char* bad : badTexts) {
      HttpAnswer a = bridge_.Request(t.method, t.path, t.before + bad + t.after);
      EXPECT_EQ(a.status, 400) << t.method << " " << t.path << " " << ::testing::PrintToString(std::string(bad));
      EXPECT_EQ(a.body, t.answer) << t.method << " " << t.path;
    }
  }
  // Text that is valid, including characters JSON must escape, is stored and read back whole.
  const std::string name = std::string("Котёл <&> \u2028 \"q\" \\ \x01 end \xF0\x9F\x98\x80") + '\0' + "tail";
  Call(bridge_, "PUT", d + "/rename", json{{"name", name}});
  for (const char* path : {"/api/gateways", "/api/devices", "/api/mqtt", "/api/export", "/api/status", "/api/meta"}) {
    HttpAnswer a = bridge_.Get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_TRUE(json::accept(a.body)) << path;
  }
  EXPECT_EQ(Body(bridge_.Get(d)).value("name", ""), name);
}

TEST_F(HostileInputTest, PathTricksNeverLeaveTheWebFiles) {
  const char* targets[] = {
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/..%2f..%2f..%2fetc%2fpasswd",
      "/%2Fetc%2Fpasswd",
      "//etc/passwd",
      "/..\\..\\..\\etc\\passwd",
      "/%5c..%5c..%5cetc%5cpasswd",
      "/app.js%00",
      "/app.js%00.html",
      "/index.html/",
      "/./app.js",
      "/app.js/..",
      "/%61pp.js/../style.css",
      "/.%2e/app.js",
      "/%zz",
      "/%",
      "/api/../api/version",
      "/api%2Fversion",
      "/api/version%00",
  };
  for (const char* target : targets) {
    std::string answer = Exchange(port(), std::string("GET ") + target + " HTTP/1.1\r\n" + kHost + "\r\n");
    EXPECT_EQ(StatusOf(answer), 404) << target << "\n" << answer;
    EXPECT_EQ(BodyOf(answer), kNotFoundBody) << target;
  }
  // Long paths, with any method: a path of a thousand bytes once overflowed the stack.
  for (size_t length : {300, 900, 2000, 8000}) {
    for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
      std::string request = std::string(method) + " /" + std::string(length, 'a') + " HTTP/1.1\r\n" + kHost;
      request += std::string(method) == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n";
      std::string answer = Exchange(port(), request);
      EXPECT_EQ(StatusOf(answer), 404) << method << " " << length;
      if (std::string(method) != "HEAD") {
        EXPECT_EQ(BodyOf(answer), kNotFoundBody) << method << " " << length;
      }
    }
  }
  // A long path that still names an API route gets the route's own answer.
  Call(bridge_, "POST", "/api/gateways", json{{"name", "G"}});
  json device = Body(bridge_.Get("/api/gateways/" + std::string(400, '0') + "1/devices"));
  EXPECT_EQ(device, json::array());
  // The real files are still there, a query does not change which file is served.
  std::string answer = Exchange(port(), "GET /app.js?x=../../etc/passwd HTTP/1.1\r\n" + kHost + "\r\n");
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_NE(answer.find("text/javascript"), std::string::npos);
}

TEST_F(HostileInputTest, OversizedRequestHeadsAreRefused) {
  std::string manyHeaders;
  for (int i = 0; i < 3000; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;  // 0: the connection is dropped without an answer
  } cases[] = {
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n", 414},
      {"long query", "GET /api/version?" + std::string(9000, 'q') + " HTTP/1.1\r\n" + kHost + "\r\n", 414},
      {"target without end", "GET /" + std::string(200000, 'a'), 0},
      {"long header line", "GET /api/version HTTP/1.1\r\n" + kHost + "X-A: " + std::string(9000, 'a') + "\r\n\r\n",
       400},
      {"header line without end", "GET /api/version HTTP/1.1\r\n" + kHost + "X-A: " + std::string(200000, 'a'), 400},
      {"too many headers", "GET /api/version HTTP/1.1\r\n" + kHost + manyHeaders + "\r\n", 400},
      // A long Range header once overflowed the stack, whatever the path.
      {"long range header", "GET /app.js HTTP/1.1\r\n" + kHost + "Range: bytes=0-1" + [] {
         std::string ranges;
         for (int i = 0; i < 1000; ++i) ranges += ",0-1";
         return ranges;
       }() + "\r\n\r\n", 400},
      {"short range header", "GET /app.js HTTP/1.1\r\n" + kHost + "Range: bytes=0-9\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = Exchange(port(), c.request);
    EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
  }
}

TEST_F(HostileInputTest, SlowClientsAreDroppedWhileOthersAreServed) {
  const int baseline = ThreadCount(bridge_.process().pid());
  // Each slow client trickles its request one byte at a time, fast enough that no single read
  // ever times out: some never finish the head, some the body.
  const std::string slowHead = "GET /api/version HTTP/1.1\r\n" + kHost + "X-Slow: " + std::string(1000, 's');
  const std::string slowBody = "PUT /api/mqtt HTTP/1.1\r\n" + kHost + "Content-Length: 100000\r\n\r\n{\"host\":\"" +
                               std::string(100000, 'h');
  struct Slow {
    std::unique_ptr<RawConn> conn;
    const std::string* text;
    size_t sent = 0;
    bool closed = false;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back({std::make_unique<RawConn>(port()), i % 2 == 0 ? &slowHead : &slowBody});
    ASSERT_TRUE(slow.back().conn->connected());
  }
  // The body trickle starts after its head, which goes out at once.
  for (auto& s : slow) {
    if (s.text == &slowBody) {
      s.sent = slowBody.find("\r\n\r\n") + 4;
      ASSERT_TRUE(s.conn->Send(slowBody.substr(0, s.sent)));
    }
  }
  int served = 0;
  int failed = 0;
  auto allClosed = [&] {
    for (auto& s : slow) {
      if (s.closed) continue;
      if (s.conn->ClosedByServer()) {
        s.closed = true;
        continue;
      }
      if (s.sent < s.text->size() && !s.conn->Send(s.text->substr(s.sent++, 1))) s.closed = true;
    }
    (bridge_.Get("/api/version").status == 200 ? served : failed)++;
    for (const auto& s : slow) {
      if (!s.closed) return false;
    }
    return true;
  };
  auto pace = [&] {
    bool done = allClosed();
    if (!done) std::this_thread::sleep_for(400ms);
    return done;
  };
  EXPECT_TRUE(WaitFor(pace, 60s)) << "slow clients still connected";
  EXPECT_GT(served, 0);
  EXPECT_EQ(failed, 0);
  for (const auto& s : slow) EXPECT_LT(s.sent, s.text->size()) << "a slow client got to finish its request";
  // Every connection thread of a dropped client ends.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount(bridge_.process().pid()) <= baseline; }, 15s))
      << ThreadCount(bridge_.process().pid()) << " threads, " << baseline << " before";
}

TEST_F(HostileInputTest, ConnectionsOverTheCapAreRefusedAtOnce) {
  const int baseline = ThreadCount(bridge_.process().pid());
  // Connections that send nothing hold their place until the wait for a first request ends.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < api::http::kMaxConnections; ++i) {
    held.push_back(std::make_unique<RawConn>(port()));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  // Once the server has taken them all, a further connection is refused; until then it is
  // simply one more held connection.
  auto refused = [&] {
    auto extra = std::make_unique<RawConn>(port());
    if (StatusOf(extra->ReadToEnd(300ms)) == 503) return true;
    held.push_back(std::move(extra));
    return false;
  };
  ASSERT_TRUE(WaitFor(refused, 15s));
  for (int i = 0; i < 3; ++i) {
    RawConn extra(port());
    bool closed = false;
    std::string answer = extra.ReadToEnd(3s, &closed);
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_TRUE(closed);
  }
  held.clear();
  EXPECT_TRUE(WaitFor([&] { return bridge_.Get("/api/version").status == 200; }, 15s));
  EXPECT_TRUE(WaitFor([&] { return ThreadCount(bridge_.process().pid()) <= baseline; }, 15s))
      << ThreadCount(bridge_.process().pid()) << " threads, " << baseline << " before";
}

TEST_F(HostileInputTest, MalformedRequestsGetClearAnswers) {
  const std::string badJSON = ErrorBody("неверный JSON");
  struct Case {
    const char* what;
    std::string request;
    int status;  // 0: dropped without an answer
    std::string body;  // checked when not empty
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400, ""},
      {"no version (HTTP/0.9)", "GET /api/version\r\n\r\n", 400, ""},
      {"version 0.9", "GET /api/version HTTP/0.9\r\n\r\n", 400, ""},
      {"unknown method", "BREW /api/version HTTP/1.1\r\n" + kHost + "\r\n", 400, ""},
      {"method of no route", "PATCH /api/gateways/1 HTTP/1.1\r\n" + kHost + "Content-Length: 2\r\n\r\n{}", 404,
       kNotFoundBody},
      {"method of another route", "DELETE /api/mqtt HTTP/1.1\r\n" + kHost + "\r\n", 404, kNotFoundBody},
      {"header without colon", "GET /api/version HTTP/1.1\r\n" + kHost + "Bad header\r\n\r\n", 200, ""},
      {"NUL in the target", std::string("GET /api/ver\0sion HTTP/1.1\r\n", 28) + kHost + "\r\n", 400, ""},
      {"broken chunk size", "POST /api/gateways HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, ""},
      {"bare line feeds", "GET /api/version HTTP/1.1\nHost: 127.0.0.1\n\n", 400, ""},
      {"array instead of object", "POST /api/gateways HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\n[1,2]", 400,
       badJSON},
      {"string instead of object", "POST /api/devices HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\n\"x\"", 400,
       badJSON},
      {"string id", "PUT /api/devices/order HTTP/1.1\r\n" + kHost + "Content-Length: 13\r\n\r\n{\"ids\":\"1,2\"}",
       400, badJSON},
      {"string flag", "PUT /api/mqtt HTTP/1.1\r\n" + kHost + "Content-Length: 18\r\n\r\n{\"enabled\":\"true\"}",
       400, ErrorBody("enabled: неверный JSON")},
      {"empty body", "POST /api/gateways HTTP/1.1\r\n" + kHost + "\r\n", 400, badJSON},
      {"cut-off JSON", "POST /api/gateways HTTP/1.1\r\n" + kHost + "Content-Length: 9\r\n\r\n{\"name\":\"", 400,
       badJSON},
      // Declared as multipart, with a part header line long enough to once overflow the stack:
      // the body is read as JSON like any other.
      {"multipart body", [] {
         std::string body = "--XX\r\nContent-Disposition: form-data; name=\"" + std::string(2000, 'n') +
                            "\"\r\n\r\nv\r\n--XX--\r\n";
         return "POST /api/gateways HTTP/1.1\r\n" + kHost +
                "Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
       }(), 400, badJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = Exchange(port(), c.request);
    EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(answer), c.body);
    }
  }
  EXPECT_EQ(Body(bridge_.Get("/api/gateways")), json::array());
  // The content type of a body is not looked at: without one, or with another, it is read.
  std::string answer = Exchange(port(), "POST /api/gateways HTTP/1.1\r\n" + kHost +
                                            "Content-Length: 12\r\n\r\n{\"name\":\"A\"}");
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  answer = Exchange(port(), "POST /api/gateways HTTP/1.1\r\n" + kHost +
                                "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\n{\"name\":\"B\"}");
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  // The long value sits in a member no record has: names themselves are capped.
  std::string formBody = json{{"name", "C"}, {"note", std::string(9000, 'C')}}.dump();
  answer = Exchange(port(), "POST /api/gateways HTTP/1.1\r\n" + kHost +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(formBody.size()) + "\r\n\r\n" + formBody);
  EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
  EXPECT_EQ(Body(bridge_.Get("/api/gateways")).size(), 3u);
}

TEST_F(HostileInputTest, PipelinedRequestsAreAllAnsweredInOrder) {
  std::string request = "GET /api/version HTTP/1.1\r\n" + kHost + "\r\n" +
                        "PUT /api/devices/order HTTP/1.1\r\n" + kHost + "Content-Length: 10\r\n\r\n{\"ids\":[]}" +
                        "GET /nope HTTP/1.1\r\n" + kHost + "\r\n" + "GET /api/gateways HTTP/1.1\r\n" + kHost + "\r\n";
  std::string answer = Exchange(port(), request);
  std::vector<int> statuses;
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::atoi(answer.substr(at + 9, 3).c_str()));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404, 200})) << answer;
  EXPECT_NE(answer.find("\"version\":\"1.2.38\""), std::string::npos);
  EXPECT_NE(answer.find("{\"ok\":true}"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
