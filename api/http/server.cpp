#include "api/http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/http/connection.h"

namespace velmora::api::http {
namespace {

constexpr const char* kBodyTooLarge = "{\"error\":\"тело запроса слишком большое\"}\n";

// Runs before the body is read. The library would read an announced body over the cap to its
// end, however long, before refusing it, and reads a length that is not a number as some
// other length; both are answered at once here and the connection is closed, since the rest
// of it cannot be told apart from the next request.
bool refuseBodyLength(const httplib::Request& req, httplib::Response& res, Connection& connection) {
  if (!req.has_header("Content-Length")) return false;
  std::string text = req.get_header_value("Content-Length");
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  size_t zeros = std::min(text.find_first_not_of('0'), text.size());
  bool overCap = digits && (text.size() - zeros > 9 || std::stoull(text) > kMaxBodyBytes);
  if (digits && !overCap) return false;
  connection.CloseAfterAnswer();
  res.set_header("Connection", "close");
  if (overCap) {
    res.status = 413;
    res.set_content(kBodyTooLarge, "application/json; charset=utf-8");
  } else {
    res.status = 400;
  }
  return true;
}

// The library finds the handler for a request by matching its path against a pattern, with a
// recursive matcher whose depth grows with the path: under a thousand bytes of path overflow a
// connection thread's stack. No route or file has a path anywhere near this long.
constexpr size_t kMatchablePathBytes = 256;

// Runs before the body is read; the request object behind the const reference is the library's
// own working copy, so changing it is sound.
// - The API reads every body as JSON, whatever type the request declares. Left to itself the
//   library would parse a body declared as a form (refusing one over 8 KiB) or as multipart
//   (matching each part's header line with the same recursive matcher, which a long line makes
//   overflow the stack), so the type is dropped.
// - A request with neither a length nor a chunked body has no body (HTTP/1.1 message framing);
//   the library would instead read until the client closes, which a client waiting for its
//   answer never does, so the answer came only after the 5 s read time-out.
void normaliseBodyHeaders(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  headers.erase("Content-Type");
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) headers.emplace("Content-Length", "0");
}

}  // namespace

Result<std::pair<std::string, int>> SplitListenAddress(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) return Fail("listen tcp " + addr + ": unknown port");
    value = value * 10 + (c - '0');
  }
  if (port.empty() || value > 65535) return Fail("listen tcp " + addr + ": invalid port");
  return std::make_pair(host, value);
}

std::string BrowseURL(const std::string& addr, bool tls) {
  const std::string scheme = tls ? "https://" : "http://";
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return scheme + addr;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + host + addr.substr(colon);
}

HttpServer::HttpServer(Handler handler, std::function<void(const httplib::Request&)> onArrival)
    : server_(std::make_unique<GuardedServer>()) {
  server_->set_payload_max_length(kMaxBodyBytes);
  // Headers and body leave in separate writes; without this a small answer waits for the
  // client's delayed acknowledgement (about 40 ms) before its body goes out.
  server_->set_tcp_nodelay(true);
  // Address reuse for quick restarts, but never port sharing: a second bridge on the same
  // address must fail to listen instead of splitting the traffic.
  server_->set_socket_options([this](socket_t sock) {
    listenFd_ = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  GuardedServer* server = server_.get();
  server_->set_pre_routing_handler([server, onArrival, handler](const httplib::Request& req, httplib::Response& res) {
    // Every request that reaches routing came on a connection of ours.
    Connection& connection = *server->ConnectionOf(req);
    onArrival(req);
    if (refuseBodyLength(req, res, connection)) return httplib::Server::HandlerResponse::Handled;
    normaliseBodyHeaders(req);
    if (req.path.size() > kMatchablePathBytes) {
      // Answered here, without the library's matching and without reading a body: whatever
      // such a path names, it is not something that takes one.
      connection.CloseAfterAnswer();
      handler(req, res, connection);
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  httplib::Server::Handler all = [server, handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, *server->ConnectionOf(req));
  };
  server_->Get(".*", all).Post(".*", all).Put(".*", all).Delete(".*", all).Patch(".*", all).Options(".*", all);
  // Answers the server produces by itself (a malformed request) get a readable body in the
  // API's error form where there is one.
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) -> httplib::Server::HandlerResponse {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      res.set_content(kBodyTooLarge, "application/json; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
}

HttpServer::~HttpServer() = default;

Status HttpServer::UseTLS(const std::string& certFile, const std::string& keyFile) {
  return server_->UseTLS(certFile, keyFile);
}

Status HttpServer::Listen(const std::string& addr) {
  addr_ = addr;
  auto split = SplitListenAddress(addr);
  if (!split) return std::unexpected(split.error());
  errno = 0;
  if (!server_->bind_to_port(split->first, split->second)) {
    std::string reason = errno != 0 ? std::strerror(errno) : "cannot bind";
    for (auto& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Fail("listen tcp " + addr + ": bind: " + reason);
  }
  // The library listens with a backlog of 5; a burst of browser connections needs more.
  if (listenFd_ >= 0) ::listen(listenFd_, 128);
  return {};
}

Status HttpServer::Serve() {
  bool ok = true;
  {
    std::lock_guard lock(serveMutex_);
    serving_ = !shuttingDown_.load();
  }
  if (serving_) ok = server_->listen_after_bind();
  {
    std::lock_guard lock(serveMutex_);
    served_ = true;
  }
  servedChanged_.notify_all();
  if (!ok && !shuttingDown_.load()) return Fail("accept tcp " + addr_ + ": serving failed");
  return {};
}

// A connection is counted when the accepting loop hands it over, so the count says nothing
// until that loop has ended: a connection accepted in the moment of stopping would otherwise
// start after the wait, on a server already freed. And a stop that comes before the loop has
// started does nothing, so it is repeated until the loop is seen to end.
bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(serveMutex_);
    shuttingDown_.store(true);
  }
  server_->EndWaits();
  for (;;) {
    server_->stop();
    std::unique_lock lock(serveMutex_);
    if (!serving_ || servedChanged_.wait_for(lock, std::chrono::milliseconds(10), [&] { return served_; })) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return server_->WaitIdle(deadline);
}

}  // namespace velmora::api::http
