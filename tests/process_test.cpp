// The bridge as a process: options and exit statuses, files, shutdown, HTTP conventions that
// hold for every request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/api_testutil.h"
#include "tests/support/bridge.h"
#include "tests/support/modbus_slave.h"
#include "tests/support/process.h"

namespace velmora::testing {
namespace {

// Starts the bridge binary with the given arguments, sending its output to out.log in the
// temporary directory; the directory is also passed as the third argument, and
// AllOptionFormsAndDefaultFiles looks for the default velmora.db there.
Process runBridge(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BridgeBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process(argv, dir.file("out.log"), dir.path());
}

// Every case, whether asking for help or malformed, must print the usage text that the four
// fragments below check. Help exits 0 and a bad command line exits 2: an unknown option, an option
// with no value, a non-numeric or negative size, and a size of 1025.
TEST(Options, HelpAndMalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-h"}, 0},
      {{"-help"}, 0},
      {{"--help"}, 0},
      {{"-port", "1"}, 2},
      {{"-addr"}, 2},
      {{"-db"}, 2},
      {{"-history-mb", "ten"}, 2},
      {{"-history-mb=-1"}, 2},
      {{"-history-mb", "1025"}, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Process p = runBridge(dir, c.args);
    // The first argument labels a failing case, since that is where the cases differ.
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), c.status) << c.args[0];
    std::string out = p.Output();
    EXPECT_NE(out.find("адрес HTTP-сервера, напр. :8080"), std::string::npos) << out;
    EXPECT_NE(out.find("путь к основной базе SQLite"), std::string::npos);
    EXPECT_NE(out.find("путь к базе библиотеки устройств"), std::string::npos);
    EXPECT_NE(out.find("память под историю значений"), std::string::npos);
  }
}

TEST(Options, AllOptionFormsAndDefaultFiles) {
  for (std::string form : {"-addr=", "--addr=", "-addr", "--addr"}) {
    TempDir dir;
    int port = FreePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = form.back() == '=' ? std::vector<std::string>{form + addr}
                                                       : std::vector<std::string>{form, addr};
    Process p = runBridge(dir, args);
    // An open port is the sign that start-up finished, so SIGTERM is sent only after that and must
    // end with status 0.
    ASSERT_TRUE(WaitFor([&] { return PortOpenLocal(port); })) << form << "\n" << p.Output();
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    struct stat st{};
    ASSERT_EQ(stat(dir.file("velmora.db").c_str(), &st), 0) << form;
    // The database created in the directory with no -db option may be read and written only by its
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(Startup, DatabaseInMissingDirectoryIsFatal) {
  TempDir dir;
  // The parent directory no/such does not exist, so opening the database fails and the process
  // exits 1 with a " БД: " line.
  Process p = runBridge(dir, {"-addr", "127.0.0.1:" + std::to_string(FreePort()), "-db", dir.file("no/such/x.db")});
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(p.Output().find(" БД: "), std::string::npos) << p.Output();
}

TEST(Startup, TakenPortIsFatal) {
  TempDir dir;
  Bridge first(dir);
  ASSERT_TRUE(first.Start());
  TempDir other;
  // The second bridge gets its own directory, so only the address clashes; it must log its attempt
  // to listen on that address and then an HTTP error before exiting 1.
  Process second = runBridge(other, {"-addr", first.addr()});
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 1);
  std::string out = second.Output();
  EXPECT_NE(out.find("HTTP-сервер слушает " + first.addr()), std::string::npos) << out;
  EXPECT_NE(out.find(" HTTP: "), std::string::npos) << out;
}

TEST(Shutdown, SignalEndsWithStatusZeroAndSecondSignalIsSwallowed) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Bridge bridge(dir);
    ASSERT_TRUE(bridge.Start());
    // Two signals in a row: the second one, arriving while the first is being handled, must not
    // change the exit status of 0.
    kill(bridge.process().pid(), sig);
    kill(bridge.process().pid(), sig);
    EXPECT_EQ(bridge.process().Wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(bridge.log().find("Завершение работы…"), std::string::npos);
  }
}

// A slave that takes requests and never answers, with the longest time-out a gateway may have:
// the stop still ends inside the service unit's stop time-out, without waiting for the slave.
TEST(Shutdown, SilentSlaveDoesNotHoldTheStop) {
  auto silent = ScriptedSlave::Start(ScriptedSlave::Framing::Tcp, [](const std::vector<uint8_t>&) {
    // An empty Reply means the request is taken and nothing is sent back.
    return ScriptedSlave::Reply{};
  });
  ASSERT_TRUE(silent);
  TempDir dir;
  Bridge bridge(dir);
  ASSERT_TRUE(bridge.Start());
  json gw = TcpGateway("g", silent->Port());
  // 60 s is far beyond the 14 s allowed below, so stopping in time shows the bridge does not wait
  // out the pending read.
  gw["timeoutMs"] = 60000;
  int64_t dev = CreateDevice(bridge, {{"gatewayId", CreateGateway(bridge, gw)}, {"name", "d"}, {"slaveId", 1}, {"enabled", true}});
  AddParam(bridge, dev, {{"pkey", "v"}, {"regType", "holding"}, {"address", 1}, {"enabled", true}});
  ASSERT_TRUE(WaitFor([&] { return silent->Requests() > 0; }));  // a read is on the line now
  const auto start = std::chrono::steady_clock::now();
  kill(bridge.process().pid(), SIGTERM);
  EXPECT_EQ(bridge.process().Wait(std::chrono::seconds(14)), 0) << bridge.log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
  EXPECT_NE(bridge.log().find("выход без ожидания"), std::string::npos) << bridge.log();
}

class BridgeTest : public ::testing::Test {
 protected:
  // dir_ is declared before bridge_, so it is built first and already exists when bridge_ is
  // constructed with it.
  void SetUp() override { ASSERT_TRUE(bridge_.Start()) << bridge_.log(); }
  TempDir dir_;
  Bridge bridge_{dir_};
};

TEST_F(BridgeTest, VersionAnswer) {
  auto a = bridge_.Get("/api/version");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  // buildTime varies from build to build, so only the text around it is checked, while the version
  // is fixed.
  EXPECT_TRUE(a.body.starts_with("{\"buildTime\":\"")) << a.body;
  EXPECT_TRUE(a.body.ends_with("\",\"version\":\"1.2.38\"}\n")) << a.body;
  // HEAD must give the same status and content type as GET, with an empty body.
  auto head = bridge_.Request("HEAD", "/api/version");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(BridgeTest, MetaVocabularies) {
  auto a = bridge_.Get("/api/meta");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("{\"accesses\":[\"r\",\"rw\"],\"dataTypes\":[\"int16\",\"uint16\",\"int32\","
                                 "\"uint32\",\"float32\",\"string\"],\"deviceTypes\":[{\"icon\":\"relay\",\"id\":"
                                 "\"relay\",\"name\":\"Реле\"}"))
      << a.body;
  EXPECT_NE(a.body.find("\"orders\":[\"big\",\"little\"],\"parities\":[\"N\",\"E\",\"O\"],\"regTypes\":[\"holding\","
                        "\"input\",\"coil\",\"discrete\"],\"widgets\":[\"value\",\"toggle\",\"select\",\"number\","
                        "\"slider\"]}\n"),
            std::string::npos);
  // A second request must give the same bytes, so the key order and vocabularies do not change
  // between calls.
  EXPECT_EQ(bridge_.Get("/api/meta").body, a.body);
}

// Anything no API route takes, including a wrong method on an API path, a trailing slash and a
// path climbing out with "..", is answered by the static file handler. Those answers carry
// no-store/no-cache headers, and its 404s are plain text; the JSON answer gets no Cache-Control.
TEST_F(BridgeTest, UnmatchedRoutesGoToStaticFilesWithNoCache) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool json;
  } cases[] = {
      {"DELETE", "/api/mqtt", 404, false},   {"POST", "/api/version", 404, false},
      {"GET", "/api/gateways/", 404, false}, {"GET", "/nope.txt", 404, false},
      {"GET", "/../etc/passwd", 404, false}, {"GET", "/", 200, false},
      {"GET", "/app.js", 200, false},        {"GET", "/style.css", 200, false},
      {"GET", "/api/version", 200, true},
  };
  for (const auto& c : cases) {
    // Only GET goes without a body; the other methods send "{}", so a 404 cannot come from a
    // missing body.
    auto a = bridge_.Request(c.method, c.path, c.method[0] == 'G' ? "" : "{}");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.json) {
      EXPECT_EQ(a.cacheControl, "") << c.path;
    } else {
      EXPECT_EQ(a.cacheControl, "no-store, no-cache, must-revalidate") << c.path;
      if (c.status == 404) {
        EXPECT_TRUE(a.contentType.starts_with("text/plain")) << c.path;
      }
    }
  }
  EXPECT_TRUE(bridge_.Get("/").contentType.starts_with("text/html"));
  EXPECT_TRUE(bridge_.Get("/app.js").contentType.starts_with("text/javascript"));
  EXPECT_TRUE(bridge_.Get("/style.css").contentType.starts_with("text/css"));
}

// Opens an event stream, reads its first bytes and goes away.
void touchStream(int port, const std::string& target) {
  // A raw socket lets the test read the first bytes of a response that stays open, then drop the
  // connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_GT(write(fd, request.data(), request.size()), 0);
  char buf[256];
  timeval tv{5, 0};
  // With the 5 s receive timeout, read returns instead of blocking forever when the stream sends
  // nothing, and the check below then fails.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_GT(read(fd, buf, sizeof buf), 0);
  close(fd);
}

TEST_F(BridgeTest, RequestLogSkipsOnlyTheStatusStream) {
  touchStream(bridge_.port(), "/api/stream");
  touchStream(bridge_.port(), "/api/modbus/stream?gw=1");
  bridge_.Get("/api/modbus/log?gw=1&limit=5");
  bridge_.Get("/api/meta");
  // The meta request is the last one sent, so once its line is in the log the earlier requests
  // have had their chance to be logged.
  ASSERT_TRUE(WaitFor([&] { return bridge_.log().find(" GET /api/meta\n") != std::string::npos; }));
  std::string log = bridge_.log();
  EXPECT_EQ(log.find("/api/stream"), std::string::npos) << log;
  // Logged paths end before the query string: "/api/modbus/log?gw=1&limit=5" appears as " GET
  // /api/modbus/log".
  EXPECT_NE(log.find(" GET /api/modbus/log\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /api/modbus/stream\n"), std::string::npos) << log;
}

TEST_F(BridgeTest, OversizedBodyGetsAClearError) {
  // 17 MiB of filler must be refused with 413 and a JSON error, and the server must keep answering
  // afterwards.
  std::string body(17 * 1024 * 1024, 'x');
  auto a = bridge_.Request("POST", "/api/gateways", body);
  EXPECT_EQ(a.status, 413);
  EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
  EXPECT_EQ(bridge_.Get("/api/version").status, 200);
}

// Forty clients that open a request and never finish it must not hold up anyone else.
TEST_F(BridgeTest, SlowRequestsDoNotStarveOthers) {
  std::vector<int> sockets;
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(bridge_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The headers lack the closing blank line, so this request never completes and the connection
    // stays open.
    std::string partial = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_GT(write(fd, partial.data(), partial.size()), 0);
    sockets.push_back(fd);
  }
  // Five full requests must each succeed while the 40 unfinished ones are still open.
  for (int i = 0; i < 5; ++i) {
    auto a = bridge_.Get("/api/meta");

    EXPECT_EQ(a.status, 200);
  }
  for (int fd : sockets) close(fd);
  // Once the sockets are closed, the stop must still end with status 0.
  EXPECT_EQ(bridge_.Stop(), 0);
}

}  // namespace
}  // namespace velmora::testing
