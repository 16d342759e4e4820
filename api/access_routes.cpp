// The access routes: login and logout, the access state the page shows, setting, changing and
// removing the password, and API tokens. A token may call the API but not manage access: the
// password and the tokens are changed only from a login session (or while no password is set).
#include <ctime>

#include "api/access.h"
#include "api/respond.h"
#include "core/json.h"
#include "core/log.h"
#include "core/models_json.h"
#include "core/secrets.h"

namespace velmora::api {
namespace {

constexpr const char* kWrongCurrent = "неверный текущий пароль";
constexpr const char* kSessionOnly = "доступом управляют только после входа по паролю, не по токену";
constexpr size_t kMaxTokenName = 100;

// The body as a JSON object, or an answer 400 and nothing.
std::optional<nlohmann::json> objectBody(const httplib::Request& req, httplib::Response& res) {
  // ParseFirstValue reads the body; anything but a JSON object, arrays and scalars included, is
  // answered with 400 here, and the caller just returns.
  auto value = core::ParseFirstValue(req.body);
  if (!value || !value->is_object()) {
    writeError(res, 400, kBadJSON);
    return std::nullopt;
  }
  return std::move(*value);
}

// A text member; absent, null or of another type gives "".
std::string textOf(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // A number or other non-string member gives "", so later checks treat it like a missing field.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string stamp = text;
  // strftime writes the offset as "+0300". A colon is put before its last two digits, giving
  // "+03:00". The size check guards against an empty result.
  if (stamp.size() > 5) stamp.insert(stamp.size() - 2, ":");
  return stamp;
}

bool viaToken(const httplib::Request& req) {
  // Any Authorization header counts, even one that is not a bearer token, so such a request is
  // treated as coming through a token.
  return req.has_header("Authorization");
}

}  // namespace

void Access::Routes(Router& router) {
  // Wraps each member function into a router handler that captures this, so the Access object must
  // outlive the router.
  auto bind = [this](auto method) {
    return [this, method](const httplib::Request& req, httplib::Response& res, const RouteParams& params) {
      (this->*method)(req, res, params);
    };
  };
  router.Handle("POST", "/api/login", bind(&Access::login));
  router.Handle("POST", "/api/logout", bind(&Access::logout));
  router.Handle("GET", "/api/auth", bind(&Access::state));
  router.Handle("PUT", "/api/auth/password", bind(&Access::setPassword));
  router.Handle("DELETE", "/api/auth/password", bind(&Access::clearPassword));
  router.Handle("POST", "/api/auth/tokens", bind(&Access::createToken));
  router.Handle("DELETE", "/api/auth/tokens/{id}", bind(&Access::deleteToken));
}

void Access::login(const Req& req, Res& res, const RouteParams&) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto hash = store_.GetPasswordHash();
  if (!hash) return writeError(res, 500, hash.error().text);
  // Logging in with no password set is a conflict; there is nothing to check against.
  if (hash->empty()) return writeError(res, 409, "пароль доступа не задан");
  // checkPassword has already written 401 or 429 or applied the delay when it returns false.
  if (!checkPassword(req, res, *hash, textOf(*body, "password"), kWrongPassword, 401)) return;
  openSession(res, *hash);
  core::Log("Вход выполнен с адреса " + req.remote_addr);
  writeOK(res);
}

// An open route: it clears the cookie even with no session or an unknown one, so it always
// succeeds.
void Access::logout(const Req& req, Res& res, const RouteParams&) {
  std::string token = SessionCookie(req);
  if (!token.empty()) endSession(core::TokenDigest(token));
  res.set_header("Set-Cookie", cookie("", true));
  writeOK(res);
}

void Access::state(const Req&, Res& res, const RouteParams&) {
  auto hash = store_.GetPasswordHash();
  if (!hash) return writeError(res, 500, hash.error().text);
  auto tokens = store_.ListTokens();
  if (!tokens) return writeError(res, 500, tokens.error().text);
  core::JsonWriter w;
  w.BeginObject();
  // Keys are written in alphabetical order, like the other JSON answers here. Only id, name and
  // creation time of tokens leave the store; their digests never do.
  w.Key("enabled").Bool(!hash->empty());
  w.Key("idleSeconds").Int(settings_.idle.count());
  w.Key("tls").Bool(settings_.tls);
  w.Key("tokens").BeginArray();
  for (const auto& t : *tokens) {
    w.BeginObject().Key("createdAt").String(t.CreatedAt).Key("id").Int(t.ID).Key("name").String(t.Name).EndObject();
  }
  w.EndArray();
  w.EndObject();
  writeJSON(res, 200, w.take());
}

void Access::setPassword(const Req& req, Res& res, const RouteParams&) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto hash = store_.GetPasswordHash();
  if (!hash) return writeError(res, 500, hash.error().text);
  // Once a password exists, only a session may change it. With none set, anyone who reaches the
  // route may set the first one.
  if (!hash->empty() && viaToken(req)) return writeError(res, 403, kSessionOnly);
  std::string password = textOf(*body, "password");
  // The new password is checked before the current one, so a malformed request does not count as a
  // failed attempt.
  if (password.empty()) return writeError(res, 400, "нужен новый пароль");
  if (password.size() > core::kMaxPasswordBytes) return writeError(res, 400, "пароль длиннее 1024 байт");
  // A wrong current password answers 403 rather than 401. That keeps the page from taking it as a
  // lost session.
  if (!hash->empty() && !checkPassword(req, res, *hash, textOf(*body, "current"), kWrongCurrent, 403)) return;
  auto fresh = core::HashPassword(password);
  if (!fresh) return writeError(res, 500, fresh.error().text);
  if (auto st = store_.SetPasswordHash(*fresh); !st) return writeError(res, 500, st.error().text);
  // Every other session was opened with the old password and ends with it; this one goes on.
  endAllSessions();
  // The caller gets a fresh cookie under the new hash, because its old session was just ended with
  // all the others.
  openSession(res, *fresh);
  core::Log(hash->empty() ? "Пароль доступа задан" : "Пароль доступа изменён");
  writeOK(res);
}

void Access::clearPassword(const Req& req, Res& res, const RouteParams&) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto hash = store_.GetPasswordHash();
  if (!hash) return writeError(res, 500, hash.error().text);
  // Removing a password that is not set succeeds without checks.
  if (hash->empty()) return writeOK(res);
  if (viaToken(req)) return writeError(res, 403, kSessionOnly);
  if (!checkPassword(req, res, *hash, textOf(*body, "current"), kWrongCurrent, 403)) return;
  if (auto st = store_.SetPasswordHash(""); !st) return writeError(res, 500, st.error().text);
  endAllSessions();
  // The caller's cookie is expired too; with no password, sessions are no longer needed.
  res.set_header("Set-Cookie", cookie("", true));
  core::Log("Пароль доступа снят");
  writeOK(res);
}

void Access::createToken(const Req& req, Res& res, const RouteParams&) {
  auto body = objectBody(req, res);
  if (!body) return;
  auto hash = store_.GetPasswordHash();
  if (!hash) return writeError(res, 500, hash.error().text);
  if (!hash->empty() && viaToken(req)) return writeError(res, 403, kSessionOnly);
  std::string name = textOf(*body, "name");
  // A name that is empty or only spaces and tabs is refused; leading and trailing spaces are
  // otherwise kept.
  if (name.find_first_not_of(" \t") == std::string::npos) return writeError(res, 400, kNeedName);
  if (name.size() > kMaxTokenName) return writeError(res, 400, "имя токена длиннее 100 байт");
  // The store gets only the digest, and this raw token is shown only in this answer; it cannot be
  // read back later.
  std::string token = core::RandomToken("vt_");
  std::string stamp = localStamp();
  auto id = store_.CreateToken(name, core::TokenDigest(token), stamp);
  if (!id) return writeError(res, 500, id.error().text);
  core::Log("API-токен «" + name + "» создан");
  core::JsonWriter w;
  w.BeginObject().Key("createdAt").String(stamp).Key("id").Int(*id).Key("name").String(name);
  w.Key("token").String(token).EndObject();
  writeJSON(res, 200, w.take());
}

void Access::deleteToken(const Req& req, Res& res, const RouteParams& params) {
  auto id = pathID(params);
  if (!id) return writeError(res, 400, kBadID);
  auto hash = store_.GetPasswordHash();
  if (!hash) return writeError(res, 500, hash.error().text);
  if (!hash->empty() && viaToken(req)) return writeError(res, 403, kSessionOnly);
  // A missing id answers 404; any other store failure answers 500 with its text.
  if (auto st = store_.DeleteToken(*id); !st) {
    return writeError(res, st.error().kind == ErrorKind::NotFound ? 404 : 500,
                      st.error().kind == ErrorKind::NotFound ? kNotFound : st.error().text);
  }
  // Its open event streams end now; its next request is refused.
  endToken(*id);
  core::Log("API-токен " + std::to_string(*id) + " отозван");
  writeOK(res);
}

}  // namespace velmora::api
