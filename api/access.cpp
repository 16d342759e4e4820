/*
 * Puts access control in front of the router and tracks who is logged in. Dispatch lets open
 * routes and password-free setups straight through. Otherwise it resolves a bearer token or
 * session cookie to a shared Holder and hands the router a HeldClient that wraps the connection.
 * That way an event stream wakes when either its connection or its session or token ends. Access
 * keeps the session, token-holder and failure tables under one mutex, and calls every Holder::End
 * after that mutex is released. checkPassword slows down repeated wrong passwords per address.
 */
#include "api/access.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "api/respond.h"
#include "core/log.h"
#include "core/secrets.h"
#include "web/webfiles.h"

namespace velmora::api {
namespace {

// Failed logins from one address before each further one makes it wait, doubling from
// kFirstWait up to kLongestWait. A person who mistypes twice is not held up; a guesser gets a
// few dozen tries an hour.
constexpr int kFreeFailures = 3;
constexpr std::chrono::seconds kFirstWait{5};
constexpr std::chrono::seconds kLongestWait{300};
// Addresses remembered for their failures; beyond it the ones whose wait is over are dropped.
constexpr size_t kRememberedAddresses = 4096;

// Reachable with no login: the version probe, and login and logout themselves. Without this, no
// one could ever log in once a password is set.
bool isOpenRoute(const httplib::Request& req) {
  if (req.path == "/api/version") return req.method == "GET" || req.method == "HEAD";
  return req.method == "POST" && (req.path == "/api/login" || req.path == "/api/logout");
}

// Strips leading and trailing whitespace from both ends; an all-space view becomes empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Looks through every Cookie header and every ';'-separated pair, trimming name and value, and
// returns the first match. For example, "a=1; velmora_session = xyz " gives "xyz". An empty value
// cannot be told apart from no cookie.
std::string SessionCookie(const httplib::Request& req) {
  const std::string_view name = kSessionCookie;
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = trimmed(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && trimmed(pair.substr(0, eq)) == name) {
        return std::string(trimmed(pair.substr(eq + 1)));
      }
    }
  }
  return {};
}

namespace {

// The scheme is matched case-insensitively on the first 7 characters including the space. "Bearer
// abc" gives "abc". A bare "Bearer" trims to 6 characters and gives "", the same as having no
// header.
std::string bearerToken(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  std::string_view value = trimmed(header);
  if (value.size() < 7) return {};
  std::string scheme(value.substr(0, 7));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "bearer ") return {};
  return std::string(trimmed(value.substr(7)));
}

// The client of a request made under a session or token: a handler that waits on it (an
// event stream) is woken when the connection ends, as before, and also when the session or
// token ends. Its wake-up runs once, whichever comes first.
class HeldClient : public http::Client {
 public:
  HeldClient(http::Client& inner, std::shared_ptr<Holder> holder) : inner_(inner), holder_(std::move(holder)) {}

  // A single once lambda goes to both the connection and the holder, and the shared atomic flag
  // lets only the first of them call wake.
  Watch OnEnd(std::function<void()> wake) override {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto once = [fired, wake = std::move(wake)] {
      if (!fired->exchange(true)) wake();
    };
    auto connection = std::make_shared<Watch>(inner_.OnEnd(once));
    uint64_t id = holder_->Add(once);
    // The returned Watch removes the holder entry before it drops the connection watch. Once
    // Remove returns, a later End cannot call this wake.
    return Watch([connection, holder = holder_, id]() mutable {
      holder->Remove(id);
      connection.reset();
    });
  }

 private:
  http::Client& inner_;
  std::shared_ptr<Holder> holder_;
};

}  // namespace

// ---- Holder ----

uint64_t Holder::Add(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // If the holder has already ended, wake runs at once under the lock and id 0 is returned, so no
  // entry is kept. Removing 0 later erases nothing.
  if (ended_) {
    wake();
    return 0;
  }
  uint64_t id = nextID_++;
  waiters_.emplace(id, std::move(wake));
  return id;
}

void Holder::Remove(uint64_t id) {
  // Remove takes the same mutex that End holds while it calls wake-ups. So once Remove returns, no
  // wake-up of this id is still running.
  std::lock_guard lock(mutex_);
  // A closed stream counts as activity: the idle time starts when the page stops watching.
  if (waiters_.erase(id) > 0) lastSeen_ = Clock::now();
}

void Holder::End() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  // Wake-ups run with the holder's mutex held, so they must not call back into this holder.
  for (auto& [id, wake] : waiters_) wake();
  waiters_.clear();
}

bool Holder::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool Holder::IdleFor(std::chrono::seconds idle) {
  std::lock_guard lock(mutex_);
  // Never idle while any stream is open, whatever the time since lastSeen_.
  return waiters_.empty() && Clock::now() - lastSeen_ > idle;
}

void Holder::Touch() {
  std::lock_guard lock(mutex_);
  lastSeen_ = Clock::now();
}

// ---- Access ----

void Access::Dispatch(const Router& router, const httplib::Request& req, httplib::Response& res,
                      http::Client& client) {
  // Open routes skip even the store read, so the version probe still answers when the store fails.
  if (isOpenRoute(req)) return router.Dispatch(req, res, &client);
  auto hash = store_.GetPasswordHash();
  if (!hash) return writeError(res, 500, hash.error().text);
  // An empty hash means no password is set, and the original client passes through unwrapped.
  if (hash->empty()) return router.Dispatch(req, res, &client);
  auto caller = callerOf(req, *hash);
  if (!caller) return answerLoginNeeded(req, res);
  // held lives on the stack only for this call. The Watch it returns keeps its own copies of the
  // holder and the connection watch.
  HeldClient held(client, std::move(caller));
  router.Dispatch(req, res, &held);
}

std::shared_ptr<Holder> Access::callerOf(const httplib::Request& req, const std::string& passwordHash) {
  std::string token = bearerToken(req);
  // Only when there is no bearer token is the cookie consulted. A bad token is refused even if a
  // valid cookie is present.
  if (token.empty()) return sessionOf(req, passwordHash);
  auto id = store_.TokenByHash(core::TokenDigest(token));
  if (!id) return nullptr;
  std::lock_guard lock(mutex_);
  // Holders for tokens are created lazily, one per token id, so all requests of one token share it
  // and endToken can wake all of its streams.
  auto& holder = tokens_[*id];
  if (!holder) holder = std::make_shared<Holder>();
  return holder;
}

std::shared_ptr<Holder> Access::sessionOf(const httplib::Request& req, const std::string& passwordHash) {
  std::string token = SessionCookie(req);
  if (token.empty()) return nullptr;
  std::string key = core::TokenDigest(token);
  std::shared_ptr<Holder> stale;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    Session& s = it->second;
    // A session is only good under the hash it was opened with, before End, and while not idle. A
    // successful check refreshes its idle clock.
    bool valid = s.passwordHash == passwordHash && !s.holder->ended() && !s.holder->IdleFor(settings_.idle);
    if (valid) {
      s.holder->Touch();
      return s.holder;
    }
    stale = s.holder;
    sessions_.erase(it);
  }
  // The stale holder is ended after mutex_ is released, so that its wake-ups never run under the
  // Access lock.
  stale->End();
  return nullptr;
}

void Access::openSession(httplib::Response& res, const std::string& passwordHash) {
  std::string token = core::RandomToken();
  {
    std::lock_guard lock(mutex_);
    // Sessions whose time is up are dropped here, so the table does not grow with old logins.
    std::erase_if(sessions_, [&](const auto& entry) {
      const Session& s = entry.second;
      return s.passwordHash != passwordHash || s.holder->ended() || s.holder->IdleFor(settings_.idle);
    });
    // Only the digest of the token is kept as the key; the raw token reaches only the cookie.
    sessions_[core::TokenDigest(token)].passwordHash = passwordHash;
  }
  res.set_header("Set-Cookie", cookie(token, false));
}

void Access::endSession(const std::string& key) {
  std::shared_ptr<Holder> holder;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    holder = it->second.holder;
    sessions_.erase(it);
  }
  holder->End();
}

void Access::endAllSessions() {
  std::map<std::string, Session> ended;
  {
    std::lock_guard lock(mutex_);
    // The whole table is swapped out under the lock, and every holder is ended outside it.
    ended.swap(sessions_);
  }
  for (auto& [key, s] : ended) s.holder->End();
}

void Access::endToken(int64_t id) {
  std::shared_ptr<Holder> holder;
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return;
    holder = it->second;
    tokens_.erase(it);
  }
  holder->End();
}

// No lifetime of its own: the cookie lasts as long as the browser runs, the session as long as
// the bridge says. SameSite=Strict keeps it off every request another site starts.
std::string Access::cookie(const std::string& value, bool expire) const {
  std::string text = std::string(kSessionCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  // Max-Age=0 tells the browser to drop the cookie at once; logout and password removal use it.
  if (expire) text += "; Max-Age=0";
  if (settings_.tls) text += "; Secure";
  return text;
}

bool Access::checkPassword(const httplib::Request& req, httplib::Response& res, const std::string& hash,
                           const std::string& password, const char* wrongText, int wrongStatus) {
  const std::string& address = req.remote_addr;
  auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(address);
    // An address still waiting is refused with 429 and a Retry-After, and its count does not grow.
    // Entries with fewer than kFreeFailures failures keep the default until, so they never block.
    if (it != failures_.end() && now < it->second.until) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count();
      res.set_header("Retry-After", std::to_string(wait));
      writeError(res, 429, "слишком много неудачных попыток входа, повторите через " + std::to_string(wait) + " с");
      return false;
    }
  }
  // The hash check runs without mutex_ held. Oversized passwords are refused before hashing and
  // count as a failure.
  if (password.size() <= core::kMaxPasswordBytes && core::VerifyPassword(hash, password)) {
    std::lock_guard lock(mutex_);
    failures_.erase(address);
    return true;
  }
  int count = 0;
  {
    std::lock_guard lock(mutex_);
    if (failures_.size() >= kRememberedAddresses) {
      // Pruning happens only once the table is full, and drops every entry whose wait is over,
      // including those still under kFreeFailures.
      std::erase_if(failures_, [now](const auto& entry) { return entry.second.until <= now; });
    }
    Failures& f = failures_[address];
    count = ++f.count;
    if (count >= kFreeFailures) {
      // The count of failures in a row picks the wait. The 3rd failure waits 5 s, the 4th 10 s,
      // the 5th 20 s and so on; the 9th would be 320 s and is capped to 300. The exponent stops at
      // 8, so the shift cannot overflow.
      auto wait = kFirstWait * (1LL << std::min(count - kFreeFailures, 8));
      f.until = Clock::now() + std::min<std::chrono::seconds>(wait, kLongestWait);
    }
  }
  core::Log("Вход: неверный пароль с адреса " + address + " (неудачных попыток подряд: " + std::to_string(count) +
            ")");
  writeError(res, wrongStatus, wrongText);
  return false;
}

void answerLoginNeeded(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  // no-store keeps the browser from caching the login answer under the requested URL.
  if (req.path.starts_with("/api/")) return writeError(res, 401, kNeedLogin);
  res.status = 401;
  // Only GET and HEAD get the login page as the body; other methods get a bare 401.
  if (req.method != "GET" && req.method != "HEAD") return;
  const web::EmbeddedFile* page = web::FindFile("/login.html");
  if (page != nullptr) res.set_content(std::string(page->data, page->size), "text/html; charset=utf-8");
}

}  // namespace velmora::api
