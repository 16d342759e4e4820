// The access password through the real bridge: every route refused without a session and
// allowed with one, login, logout, idle expiry, slowed retries, API tokens and their
// revocation, event streams that end with their session or token, the cookie's flags, the
// password set and removed from the command line, and no secret in the log, the answers or the
// backup.
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/api_testutil.h"

namespace velmora::testing {
namespace {

constexpr const char* kPassword = "Пароль-на-щите-7";

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Answer Send(int port, const std::string& method, const std::string& path, const std::string& body = "",
            const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  Answer answer;
  auto res = client.send(req);
  if (!res) return answer;
  answer.status = res->status;
  answer.body = res->body;
  answer.headers = res->headers;
  return answer;
}

// The cookie header that carries the session a Set-Cookie opened.
httplib::Headers CookieOf(const Answer& login) {
  std::string set = login.header("Set-Cookie");
  return {{"Cookie", set.substr(0, set.find(';'))}};
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string LoginBody(const std::string& password) { return json{{"password", password}}.dump(); }

// -set-password with `input` on its standard input; the exit status.
int SetPasswordCLI(const TempDir& dir, const std::string& db, const std::string& input) {
  Process p({"/bin/sh", "-c", "printf '%s' \"$0\" | \"$1\" -db \"$2\" -set-password", input, BridgeBinary(), db},
            dir.file("set-password.log"));
  return p.Wait(std::chrono::seconds(30));
}

int ClearPasswordCLI(const TempDir& dir, const std::string& db) {
  Process p({BridgeBinary(), "-db", db, "-clear-password"}, dir.file("clear-password.log"));
  return p.Wait(std::chrono::seconds(30));
}

// A bridge with the password set from the command line before it starts.
class AccessTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    bridge = std::make_unique<Bridge>(dir, std::move(extra));
    ASSERT_EQ(SetPasswordCLI(dir, bridge->dbPath(), std::string(kPassword) + "\n"), 0)
        << ReadFile(dir.file("set-password.log"));
    ASSERT_TRUE(bridge->Start()) << bridge->log();
  }
  Answer login(const std::string& password = kPassword) {
    return Send(bridge->port(), "POST", "/api/login", LoginBody(password));
  }
  httplib::Headers session() {
    Answer a = login();
    EXPECT_EQ(a.status, 200) << a.body;
    return CookieOf(a);
  }

  TempDir dir;
  std::unique_ptr<Bridge> bridge;
};

struct RouteCase {
  const char* method;
  const char* path;
  const char* body;
};

// Every route of the API and the page's files, with bodies that a handler can read.
const RouteCase kRoutes[] = {
    {"GET", "/api/meta", ""},
    {"GET", "/api/library", ""},
    {"DELETE", "/api/library/none", ""},
    {"GET", "/api/gateways", ""},
    {"POST", "/api/gateways", "{}"},
    {"PUT", "/api/gateways/999", "{}"},
    {"DELETE", "/api/gateways/999", ""},
    {"GET", "/api/gateways/999/devices", ""},
    {"GET", "/api/devices", ""},
    {"POST", "/api/devices", "{}"},
    {"POST", "/api/devices/from-template", "{}"},
    {"GET", "/api/devices/999", ""},
    {"PUT", "/api/devices/999", "{}"},
    {"DELETE", "/api/devices/999", ""},
    {"POST", "/api/devices/999/sync-from-template", ""},
    {"PUT", "/api/devices/order", "[]"},
    {"PUT", "/api/devices/999/params/order", "[]"},
    {"PUT", "/api/devices/999/rename", "{\"name\":\"x\"}"},
    {"PUT", "/api/params/999/rename", "{\"name\":\"x\"}"},
    {"POST", "/api/devices/999/params", "{}"},
    {"PUT", "/api/params/999", "{}"},
    {"DELETE", "/api/params/999", ""},
    {"POST", "/api/params/999/command", "{\"value\":\"1\"}"},
    {"GET", "/api/params/999/history", ""},
    {"GET", "/api/export", ""},
    {"POST", "/api/import", "{\"version\":1,\"gateways\":[]}"},
    {"GET", "/api/mqtt", ""},
    {"PUT", "/api/mqtt", "{}"},
    {"GET", "/api/status", ""},
    {"GET", "/api/modbus/log", ""},
    {"GET", "/api/diag", ""},
    {"POST", "/api/diag/reset", ""},
    {"GET", "/metrics", ""},
    {"GET", "/api/auth", ""},
    {"PUT", "/api/auth/password", "{}"},
    {"POST", "/api/auth/tokens", "{}"},
    {"DELETE", "/api/auth/tokens/999", ""},
    {"GET", "/", ""},
    {"GET", "/app.js", ""},
    {"GET", "/style.css", ""},
    {"GET", "/no-such-file", ""},
    {"DELETE", "/api/mqtt", ""},
    // Without the current password in the body the password stays, so the cases after it hold.
    {"DELETE", "/api/auth/password", ""},
};

TEST_F(AccessTest, EveryRouteIsRefusedWithoutASessionAndAllowedWithOne) {
  start();
  const int port = bridge->port();
  httplib::Headers cookie = session();
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    bool api = std::string(c.path).starts_with("/api/");
    Answer refused = Send(port, c.method, c.path, c.body);
    EXPECT_EQ(refused.status, 401);
    if (api) {
      EXPECT_EQ(json::parse(refused.body, nullptr, false), json({{"error", "нужен вход: задан пароль доступа"}}));
    } else if (std::string(c.method) == "GET") {
      EXPECT_NE(refused.body.find("id=\"loginForm\""), std::string::npos) << refused.body;
    }
    // A session cookie that the bridge never gave counts for nothing.
    EXPECT_EQ(Send(port, c.method, c.path, c.body, {{"Cookie", "velmora_session=" + std::string(64, 'a')}}).status, 401);
    Answer allowed = Send(port, c.method, c.path, c.body, cookie);
    EXPECT_NE(allowed.status, 401) << allowed.body;
    EXPECT_NE(allowed.status, 0);
  }
  // The streams too.
  for (const char* path : {"/api/stream", "/api/modbus/stream"}) {
    EXPECT_EQ(Send(port, "GET", std::string(path)).status, 401) << path;
    EventReader reader(port, path, "Cookie: " + cookie.begin()->second + "\r\n");
    EXPECT_TRUE(WaitFor([&] { return !reader.Headers().empty(); })) << path;
    EXPECT_TRUE(reader.Headers().starts_with("HTTP/1.1 200")) << reader.Headers();
  }
  // Open without a session: the version, and logging in and out.
  EXPECT_EQ(Send(port, "GET", "/api/version").status, 200);
  EXPECT_EQ(Send(port, "HEAD", "/api/version").status, 200);
  EXPECT_EQ(Send(port, "POST", "/api/logout").status, 200);
}

TEST_F(AccessTest, LoginLogoutAndIdleExpiry) {
  start({"-session-idle", "3s"});
  const int port = bridge->port();

  Answer wrong = login("не тот");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json::parse(wrong.body, nullptr, false), json({{"error", "неверный пароль"}}));
  EXPECT_EQ(wrong.header("Set-Cookie"), "");
  EXPECT_EQ(Send(port, "POST", "/api/login", "не JSON").status, 400);

  Answer ok = login();
  ASSERT_EQ(ok.status, 200) << ok.body;
  // HttpOnly keeps it from the page's scripts, SameSite=Strict from other sites' requests; no
  // Secure over plain HTTP, where the browser would then never send it back.
  std::string set = ok.header("Set-Cookie");
  EXPECT_TRUE(set.starts_with("velmora_session=")) << set;
  EXPECT_NE(set.find("; Path=/"), std::string::npos) << set;
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
  EXPECT_EQ(set.find("Max-Age"), std::string::npos) << set;
  httplib::Headers cookie = CookieOf(ok);
  EXPECT_EQ(Send(port, "GET", "/api/gateways", "", cookie).status, 200);

  // Logout ends the session on the bridge, not only in the browser.
  Answer out = Send(port, "POST", "/api/logout", "", cookie);
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Send(port, "GET", "/api/gateways", "", cookie).status, 401);

  // A session left alone for longer than the idle time ends; one whose page watches an open
  // stream does not. Every request would count as use, so the idle time is waited out.
  httplib::Headers idle = session();
  httplib::Headers watching = session();
  {
    EventReader stream(port, "/api/stream", "Cookie: " + watching.begin()->second + "\r\n");
    ASSERT_TRUE(stream.WaitCount(1));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(stream.ended());
  }
  EXPECT_EQ(Send(port, "GET", "/api/gateways", "", idle).status, 401);
  EXPECT_EQ(Send(port, "GET", "/api/gateways", "", watching).status, 200);
}

TEST_F(AccessTest, RepeatedFailuresFromOneAddressAreSlowedAndLogged) {
  start();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(login("guess-" + std::to_string(i)).status, 401) << i;
  // After the third failure even the right password waits.
  Answer slowed = login();
  EXPECT_EQ(slowed.status, 429) << slowed.body;
  EXPECT_GE(std::atoi(slowed.header("Retry-After").c_str()), 1);
  EXPECT_NE(slowed.body.find("повторите через"), std::string::npos) << slowed.body;
  std::string log = bridge->log();
  EXPECT_NE(log.find("Вход: неверный пароль с адреса 127.0.0.1 (неудачных попыток подряд: 3)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos) << log;
}

TEST_F(AccessTest, TokensCallTheAPIUntilRevokedAndTheirStreamsEndWithThem) {
  start();
  const int port = bridge->port();
  httplib::Headers cookie = session();
  Answer made = Send(port, "POST", "/api/auth/tokens", R"({"name":"scada"})", cookie);
  ASSERT_EQ(made.status, 200) << made.body;
  json token = json::parse(made.body);
  std::string text = token["token"];
  EXPECT_EQ(token["name"], "scada");

  EXPECT_EQ(Send(port, "GET", "/api/status", "", Bearer(text)).status, 200);
  EXPECT_EQ(Send(port, "GET", "/api/status", "", Bearer(text + "0")).status, 401);
  // A token calls the API but does not manage access.
  EXPECT_EQ(Send(port, "POST", "/api/auth/tokens", R"({"name":"more"})", Bearer(text)).status, 403);
  EXPECT_EQ(Send(port, "PUT", "/api/auth/password", LoginBody("x"), Bearer(text)).status, 403);
  // The list shows it without its text.
  Answer listed = Send(port, "GET", "/api/auth", "", cookie);
  EXPECT_EQ(listed.body.find(text), std::string::npos);
  EXPECT_EQ(json::parse(listed.body)["tokens"][0]["name"], "scada");

  EventReader byToken(port, "/api/stream", "Authorization: Bearer " + text + "\r\n");
  EventReader bySession(port, "/api/modbus/stream?limit=1", "Cookie: " + cookie.begin()->second + "\r\n");
  ASSERT_TRUE(byToken.WaitCount(1));
  ASSERT_TRUE(WaitFor([&] { return !bySession.Headers().empty(); }));

  EXPECT_EQ(Send(port, "DELETE", "/api/auth/tokens/" + std::to_string(token["id"].get<int64_t>()), "", cookie).status,
            200);
  EXPECT_TRUE(WaitFor([&] { return byToken.ended(); }));
  EXPECT_FALSE(bySession.ended());
  EXPECT_EQ(Send(port, "GET", "/api/status", "", Bearer(text)).status, 401);
  EXPECT_EQ(Send(port, "DELETE", "/api/auth/tokens/" + std::to_string(token["id"].get<int64_t>()), "", cookie).status,
            404);

  Send(port, "POST", "/api/logout", "", cookie);
  EXPECT_TRUE(WaitFor([&] { return bySession.ended(); }));
}

TEST_F(AccessTest, ANewPasswordEndsOtherSessionsAndRemovingItOpensEverything) {
  start();
  const int port = bridge->port();
  httplib::Headers mine = session();
  httplib::Headers other = session();
  EventReader otherStream(port, "/api/stream", "Cookie: " + other.begin()->second + "\r\n");
  ASSERT_TRUE(otherStream.WaitCount(1));

  EXPECT_EQ(Send(port, "PUT", "/api/auth/password", R"({"current":"не тот","password":"новый"})", mine).status, 403);
  Answer changed = Send(port, "PUT", "/api/auth/password", json{{"current", kPassword}, {"password", "новый"}}.dump(), mine);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(WaitFor([&] { return otherStream.ended(); }));
  EXPECT_EQ(Send(port, "GET", "/api/gateways", "", other).status, 401);
  // The one that changed it goes on under a fresh cookie.
  httplib::Headers renewed = CookieOf(changed);
  EXPECT_EQ(Send(port, "GET", "/api/gateways", "", renewed).status, 200);
  EXPECT_EQ(login().status, 401);
  EXPECT_EQ(login("новый").status, 200);

  EXPECT_EQ(Send(port, "DELETE", "/api/auth/password", R"({"current":"новый"})", renewed).status, 200);
  EXPECT_EQ(Send(port, "GET", "/api/gateways").status, 200);
  EXPECT_EQ(json::parse(Send(port, "GET", "/api/auth").body)["enabled"], false);
}

TEST_F(AccessTest, SecretsStayOutOfTheLogTheAnswersAndTheBackup) {
  TempDir plainDir;
  Bridge before(plainDir);
  ASSERT_TRUE(before.Start()) << before.log();
  CreateGateway(before, TcpGateway("Щит", 1502, false));
  std::string oldBackup = before.Get("/api/export").body;
  before.Stop();

  start();
  const int port = bridge->port();
  httplib::Headers cookie = session();
  json token = json::parse(Send(port, "POST", "/api/auth/tokens", R"({"name":"t"})", cookie).body);
  std::string text = token["token"];
  std::string answers;
  for (const char* path : {"/api/auth", "/api/export", "/api/mqtt", "/api/status"}) {
    Answer a = Send(port, "GET", path, "", cookie);
    EXPECT_EQ(a.status, 200) << path;
    answers += a.body;
  }
  // A backup made before the password restores and leaves access as it is.
  EXPECT_EQ(Send(port, "POST", "/api/import", oldBackup, cookie).status, 200);
  EXPECT_EQ(Send(port, "GET", "/api/gateways").status, 401);
  std::string backup = Send(port, "GET", "/api/export", "", cookie).body;
  EXPECT_NE(backup.find("Щит"), std::string::npos);
  bridge->Stop();
  std::string file = ReadFile(bridge->dbPath()) + ReadFile(bridge->dbPath() + "-wal");

  for (const std::string& secret : {std::string(kPassword), text, std::string("$argon2id")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(answers.find(secret), std::string::npos);
    EXPECT_EQ(backup.find(secret), std::string::npos);
    EXPECT_EQ(bridge->log().find(secret), std::string::npos);
    EXPECT_EQ(ReadFile(dir.file("set-password.log")).find(secret), std::string::npos);
  }
  // The file holds the hashes only.
  EXPECT_EQ(file.find(kPassword), std::string::npos);
  EXPECT_EQ(file.find(text), std::string::npos);
  EXPECT_NE(file.find("$argon2id$"), std::string::npos);
}

TEST(AccessCommandLine, SetAndClearThePassword) {
  TempDir dir;
  Bridge bridge(dir);
  // An empty first line sets nothing.
  EXPECT_EQ(SetPasswordCLI(dir, bridge.dbPath(), "\n"), 1);
  EXPECT_NE(ReadFile(dir.file("set-password.log")).find("пустой пароль не задан"), std::string::npos);
  // A password piped in with a Windows line end loses it.
  ASSERT_EQ(SetPasswordCLI(dir, bridge.dbPath(), "с-консоли\r\nлишнее\n"), 0);
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  EXPECT_EQ(bridge.Get("/api/gateways").status, 401);
  EXPECT_EQ(Send(bridge.port(), "POST", "/api/login", LoginBody("с-консоли")).status, 200);
  EXPECT_EQ(Send(bridge.port(), "POST", "/api/login", LoginBody("лишнее")).status, 401);
  // A forgotten password is reset on the board, even while the bridge runs.
  EXPECT_EQ(ClearPasswordCLI(dir, bridge.dbPath()), 0);
  EXPECT_NE(ReadFile(dir.file("clear-password.log")).find("Пароль доступа снят"), std::string::npos);
  EXPECT_EQ(bridge.Get("/api/gateways").status, 200);
}

TEST(AccessOff, WithoutAPasswordNothingChanges) {
  TempDir dir;
  Bridge bridge(dir);
  ASSERT_TRUE(bridge.Start()) << bridge.log();
  EXPECT_EQ(bridge.Get("/api/gateways").status, 200);
  EXPECT_EQ(bridge.Get("/").status, 200);
  EXPECT_EQ(Body(bridge.Get("/api/auth")), json::parse(R"({"enabled":false,"idleSeconds":28800,"tls":false,"tokens":[]})"));
  EXPECT_EQ(Send(bridge.port(), "POST", "/api/login", LoginBody("x")).status, 409);
  // Setting the first password from the page logs that browser in at once.
  Answer set = Send(bridge.port(), "PUT", "/api/auth/password", LoginBody("первый"));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(bridge.Get("/api/gateways").status, 401);
  EXPECT_EQ(Send(bridge.port(), "GET", "/api/gateways", "", CookieOf(set)).status, 200);
}

}  // namespace
}  // namespace velmora::testing
