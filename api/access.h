// Optional access control. With no password set every request passes as before. With one, a
// request needs a login session (a random token in an HttpOnly cookie, ended by logout, by a
// password change or after an idle time) or an API token sent as "Authorization: Bearer ...";
// without either the API answers 401 and every other path the login page. GET /api/version,
// the login and the logout stay open. Event streams opened under a session or a token end when
// it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "api/http/client.h"
#include "api/router.h"
#include "core/store.h"

namespace velmora::api {

inline constexpr const char* kNeedLogin = "нужен вход: задан пароль доступа";
inline constexpr const char* kWrongPassword = "неверный пароль";
inline constexpr const char* kSessionCookie = "velmora_session";

// What waits on one session or token: the wake-ups of its open event streams, called when it
// ends. An open stream also keeps a session from going idle.
class Holder {
 public:
  using Clock = std::chrono::steady_clock;

  // Calls `wake` once when the holder ends (at once when it has ended); 0 then.
  uint64_t Add(std::function<void()> wake);
  // Once it returns, the wake-up of `id` is neither running nor called again.
  void Remove(uint64_t id);
  void End();
  bool ended();
  // Idle for longer than `idle`: no request since and no stream open.
  bool IdleFor(std::chrono::seconds idle);
  void Touch();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::map<uint64_t, std::function<void()>> waiters_;
  uint64_t nextID_ = 1;
  Clock::time_point lastSeen_ = Clock::now();
};

struct AccessSettings {
  std::chrono::seconds idle{8 * 3600};
  bool tls = false;  // cookies get Secure
};

class Access {
 public:
  Access(core::Store& store, AccessSettings settings) : store_(store), settings_(settings) {}

  // The login, logout, password and token routes.
  void Routes(Router& router);
  // Lets the request through to the router, or answers it when it lacks a session or token.
  void Dispatch(const Router& router, const httplib::Request& req, httplib::Response& res, http::Client& client);

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;
  using Clock = std::chrono::steady_clock;

  struct Session {
    std::shared_ptr<Holder> holder = std::make_shared<Holder>();
    std::string passwordHash;  // the password it was opened with; a new one ends it
  };
  struct Failures {
    int count = 0;
    Clock::time_point until;
  };

  // api/access_routes.cpp
  void login(const Req& req, Res& res, const RouteParams& params);
  void logout(const Req& req, Res& res, const RouteParams& params);
  void state(const Req& req, Res& res, const RouteParams& params);
  void setPassword(const Req& req, Res& res, const RouteParams& params);
  void clearPassword(const Req& req, Res& res, const RouteParams& params);
  void createToken(const Req& req, Res& res, const RouteParams& params);
  void deleteToken(const Req& req, Res& res, const RouteParams& params);

  // The holder of the request's session or token, if valid under the current password hash;
  // nullptr otherwise. A token in the Authorization header is looked at before any cookie.
  std::shared_ptr<Holder> callerOf(const Req& req, const std::string& passwordHash);
  std::shared_ptr<Holder> sessionOf(const Req& req, const std::string& passwordHash);
  // Opens a session under the hash and sets its cookie on the answer.
  void openSession(Res& res, const std::string& passwordHash);
  void endSession(const std::string& key);
  void endAllSessions();
  void endToken(int64_t id);
  std::string cookie(const std::string& value, bool expire) const;

  // Checks a password against the stored hash for the client at `address`, slowing down
  // repeated failures from one address. Answers the request itself (401, 429, 500) and
  // returns false when the password is not accepted.
  bool checkPassword(const Req& req, Res& res, const std::string& hash, const std::string& password,
                     const char* wrongText, int wrongStatus);

  core::Store& store_;
  const AccessSettings settings_;
  std::mutex mutex_;  // sessions_, tokens_, failures_
  std::map<std::string, Session> sessions_;
  std::map<int64_t, std::shared_ptr<Holder>> tokens_;
  std::map<std::string, Failures> failures_;
};

// The value of the session cookie of the request, "" when it has none.
std::string SessionCookie(const httplib::Request& req);

// The answer without a session: 401 with {"error": kNeedLogin} for the API, 401 with the login
// page for every other path.
void answerLoginNeeded(const httplib::Request& req, httplib::Response& res);

}  // namespace velmora::api
